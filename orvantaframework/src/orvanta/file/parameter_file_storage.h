#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvanta/file/file.h"
#include "orvanta/parameters/parameters.h"

namespace orvanta {

// The parameters file: one line per registered parameter, "NAME\tTYPE\tVALUE\n"
// with the type number in decimal and the value in "%d" (int32) or "%.6f"
// (float, double). Lines are at most 63 bytes with their line feed. The
// reader takes any run of spaces and tabs between and before fields and
// ignores what follows the third field. A value that does not read whole as
// a number of its parameter's type within the type's range is refused with a
// line, and the parameter keeps its value; so is a type that is not the
// parameter's, and a line of 64 characters or more, and the lines after it
// load. Of two lines for one name the later applies, as the lines are read
// in order.
//
// The file is the user's: a save keeps every line it was given that was not
// applied, as it was and where it was. A line whose name no parameter has (a
// typing error, a newer version's parameter), a comment (its first field
// begins with '#'), a blank line, the earlier of two lines for one name, and
// a line that cannot be read (a refused value or type, a line too long, a
// byte that is no text, fewer than three fields) stay; each but a comment or
// a blank line is named with its file and number when it is read. A
// parameter's value is written on the line that gave it (a refused line
// stands for its parameter, as it was, until the parameter is set anew); the
// parameters the file did not name follow the file's lines, in list order.
// A file written by a save thus loads to the same values and saves to the
// same bytes, and a damaged byte never makes the save write a default over a
// user's setting.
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

    // Reads and applies an open parameters file, and keeps its lines for the
    // next save.
    int read(File& file);

    // What became of a line.
    enum class LineResult {
        APPLIED,     // a parameter took its value
        BLANK,       // nothing but spaces and tabs
        COMMENT,     // its first field begins with '#'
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
    // line that cannot be read, and one whose name no parameter has, are
    // named likewise. `result` (when given) gets what became of it,
    // `parameter` the parameter it named when one has its name.
    static int parse_line(char* begin, char* end, const char* file = nullptr, unsigned line = 0,
                          LineResult* result = nullptr, const ParameterBase** parameter = nullptr);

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

    // The most bytes of a file's lines kept for the next save: a parameters
    // file is a few KiB, and one beyond this is no settings file.
    static constexpr size_t MAX_KEPT_BYTES = 262144;

private:
    // A line of the file as it was read, for the next save.
    struct KeptLine {
        std::string text;  // without its line feed
        // The parameter whose value the line gives on a save (the line that
        // applied last for that name, or, when none applied, the first its
        // parameter refused); empty for a line written back as it was.
        std::string name;
        bool refused = false;        // a refused line: `text` while the value is still `value`
        std::vector<uint8_t> value;  // the parameter's value when it refused the line
    };

    // "ERROR: <operation> <path>: <step>: <reason>".
    void report_failure(const char* operation, const char* step, int error) const;
    // Keeps a line for the next save, unless the kept lines are full; its
    // index, or -1.
    long keep_line(std::string text, unsigned line);
    // Writes the kept lines, each with its parameter's current value where it
    // stands for one, then the parameters they do not name; false after the
    // failing step's line.
    bool write_lines(filesystem::ReplacementFile& out);

    std::vector<KeptLine> _kept;
    size_t _kept_bytes = 0;
};

}  // namespace orvanta
