// A small program with three parameters that runs the start-up sequence of a
// program keeping them in "params.txt" in its working directory: give the
// parameter list the file storage, load it, start the saver. It ends once the
// saver has written the file back, or at once with status 1 when the file
// could not be loaded (without an announcement the saver would wait on).
#include <cstdint>

#include "counting_storage.h"
#include "orvanta/file/parameter_file_storage.h"
#include "orvanta/file/parameter_saver.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/tasks/tasks.h"

int main() {
    orvanta::Parameter<int32_t> probe_int("PROBE_INT", 7);
    orvanta::Parameter<float> probe_float("PROBE_FLOAT", 1.5f);
    orvanta::Parameter<double> probe_double("PROBE_DOUBLE", 0.25);

    orvanta::ParameterFileStorage file("parameters", "params.txt");
    orvanta::test::CountingStorage storage(&file);
    orvanta::parameter_list()->set_storage(&storage);
    if (orvanta::parameter_list()->load() != 0) {
        orvanta::parameter_list()->set_storage(nullptr);
        return 1;
    }

    orvanta::ParameterSaver saver;
    saver.start();
    storage.wait_for_saves(1);
    orvanta::stop_all_tasks();
    orvanta::parameter_list()->set_storage(nullptr);
    return 0;
}
