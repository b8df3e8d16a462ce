#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvanta/file/file.h"
#include "orvanta/parameters/parameters.h"

namespace orvanta {

// The parameters file: one line per registered parameter, in list order,
// "NAME\tTYPE\tVALUE\n" with the type number in decimal and the value in
// "%d" (int32) or "%.6f" (float, double). Lines are at most 63 bytes with
// their line feed. The reader takes any run of spaces and tabs between and
// before fields, ignores what follows the third field, and skips lines whose
// name is unknown, whose type differs from the parameter's or that have fewer
// than three fields. A value that does not read whole as a number of its
// parameter's type within the type's range is refused with a line, and the
// parameter keeps its value; so is a line of 64 characters or more, and the
// lines after it load.
//
// A line that cannot be read (a refused value or type, a line too long, a
// byte that is no text, fewer than three fields) is named with its file and
// number and kept as it was: the next save writes it again, a refused
// parameter's line in the parameter's place while its value is the one it
// had when the line was refused, the others after the parameters' lines. A
// damaged byte thus never makes the save write a default over a user's
// setting.
//
// Every save replaces the whole file atomically: the new content is written
// to a temporary file beside it and renamed over it, so a failed or
// interrupted save leaves the previous file whole.
class ParameterFileStorage : public ParameterStorage {
public:
    // The longest line the reader takes, line feed included; the writer's
    // lines are one shorter, leaving room for a NUL.
    static constexpr size_t LINE_SIZE = PARAMETER_LINE_SIZE;

    // `log_name` prefixes the storage's console lines; neither text is copied.
    ParameterFileStorage(const char* log_name, const char* file_path) : name(log_name), path(file_path) {}
    ParameterFileStorage(const ParameterFileStorage&) = delete;
    ParameterFileStorage& operator=(const ParameterFileStorage&) = delete;
    ~ParameterFileStorage() = default;

    // Reads the file into the registered parameters: 0, or -1 when it cannot
    // be opened or read (the lines before a failed read stay applied). A
    // file that does not exist yet is told as news, not as an error.
    int load() override;
    // Writes every registered parameter: 0, or -1 on any failure, in which
    // case the previous file stays as it was and one line names the file,
    // the step that failed and the system's reason.
    int save() override;
    // Empties the file; the values in memory are not touched.
    int clear() override;

    // Reads and applies an open parameters file.
    int read(File& file);

    // What became of a line.
    enum class LineResult {
        APPLIED,     // a parameter took its value (or the line is blank)
        UNKNOWN,     // no parameter has its name
        REFUSED,     // its parameter refused its type or value, and kept its own
        UNREADABLE,  // a byte that is no text, or fewer than three fields
    };

    // Applies the first line of [begin, end), overwriting its line feed with a
    // NUL: returns the bytes consumed with the line feed, -1 when the range
    // holds no line feed and 0 when it is empty. A value that is not one of
    // its parameter's type, read whole (a trailing carriage return aside) and
    // within the type's range, is refused with a line naming the parameter,
    // `file` and `line` (0: not known), and the parameter keeps its value; a
    // line that cannot be read is named likewise. `result` (when given) gets
    // what became of it, `refused` the parameter that refused it.
    static int parse_line(char* begin, char* end, const char* file = nullptr, unsigned line = 0,
                          LineResult* result = nullptr, const ParameterBase** refused = nullptr);

    // Skips spaces and tabs, points `out` at the field that follows (null when
    // there is none) and ends it with a NUL at the next space or tab. Returns
    // the position after that NUL, or `end`.
    static char* parse_field(char* begin, char* end, char*& out);

    // Writes the parameter's line into `buffer`: its length with the line
    // feed, or -1 when the type has no text form or the line, its line feed
    // and a NUL do not fit `size` bytes.
    static int format_line(char* buffer, size_t size, const ParameterBase* parameter);

    const char* name;
    const char* path;

    // The most bytes of lines that cannot be read kept for the next save.
    static constexpr size_t MAX_KEPT_BYTES = 65536;

private:
    // A line that could not be read, as it was.
    struct KeptLine {
        std::string text;  // without its line feed
        const ParameterBase* parameter;  // that refused it, or null
        std::vector<uint8_t> value;      // the parameter's value then
    };

    // "ERROR: <operation> <path>: <step>: <reason>".
    void report_failure(const char* operation, const char* step, int error) const;
    // Keeps a line for the next save, unless the kept lines are full.
    void keep_line(std::string text, unsigned line, const ParameterBase* parameter);
    // The kept line that stands for the parameter now, or null.
    const KeptLine* kept_for(const ParameterBase* parameter) const;

    std::vector<KeptLine> _kept;
    size_t _kept_bytes = 0;
};

}  // namespace orvanta
