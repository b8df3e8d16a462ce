// Loads the input as the parameters file into a list of parameters of every
// type. Whatever a file sets must save again, and a saved file must load and
// save back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orvanta/file/parameter_file_storage.h"
#include "orvanta/fuzz/scratch_files.h"
#include "orvanta/parameters/parameters.h"

namespace {

using namespace orvanta;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "parameters file: %s\n", what);
    abort();
}

std::vector<uint8_t> read_back(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Registered once for the whole run; every input starts from the defaults.
struct Parameters {
    Parameter<int32_t> integer{"FZ_INT", 7};
    Parameter<float> single{"FZ_FLOAT", 0.5f};
    Parameter<double> wide{"FZ_DOUBLE", -2.25};
    Parameter<double> long_name{"FZ_PARAMETER_16C", 1.0};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Parameters parameters;
    ParameterList& list = *parameter_list();
    list.reset();

    const std::string input = fuzz::write_scratch_file("params.txt", {data, size});
    ParameterFileStorage loaded("parameters", input.c_str());
    (void)loaded.load();

    const std::string first = fuzz::scratch_directory() + "/saved.txt";
    ParameterFileStorage saved("parameters", first.c_str());
    if (saved.save() != 0) {
        fail("values read from a file do not save again");
    }
    list.reset();
    if (saved.load() != 0) {
        fail("a saved file does not load");
    }
    const std::string second = fuzz::scratch_directory() + "/saved_again.txt";
    ParameterFileStorage saved_again("parameters", second.c_str());
    if (saved_again.save() != 0 || read_back(first) != read_back(second)) {
        fail("a saved file does not load and save to the same bytes");
    }
    return 0;
}
