#pragma once

#include <cstdio>
#include <string>

#include <unistd.h>

namespace orvanta::test {

// What the process writes to standard output while `body` runs, for tests that
// check printed lines. The lines go to a temporary file, so a long output
// cannot block the writer.
template <typename F>
std::string capture_stdout(F body) {
    fflush(stdout);
    FILE* file = tmpfile();
    if (file == nullptr) {
        return "capture_stdout: no temporary file";
    }
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(file), STDOUT_FILENO);
    body();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    std::string out;
    rewind(file);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), file)) > 0) {
        out.append(buf, n);
    }
    fclose(file);
    return out;
}

}  // namespace orvanta::test
