#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "orvanta/msgs/motoctl.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::nestbay {

class ChargerHandler;

// The executor's view of the station's motors.
class MotorsInterface {
public:
    // The request id of the command or parameter sent to the motor's
    // controller, or REQUEST_NOT_SENT.
    virtual uint16_t send_motor_command(const msgs::motoctl::command& command) = 0;
    virtual uint16_t send_motor_parameter(const msgs::motoctl::parameter& parameter) = 0;
    // The latest state the motor reported; all zero before its first.
    virtual const msgs::motoctl::state& get_motor_state(uint8_t motor_id) = 0;

    // The names of the fault bits set in state flags ("DRIVER, OVERCURRENT,
    // JAM"), empty without faults.
    static std::string format_parse_motoctl_fault(uint16_t flags);

    static constexpr uint16_t REQUEST_NOT_SENT = 0xFFFF;

protected:
    ~MotorsInterface() = default;
};

enum ItemType : uint8_t {
    ITEM_COMMAND = 0,
    ITEM_PARAMETER = 1,
    ITEM_WAIT = 2,
    ITEM_CHARGER_MANAGEMENT = 3,
    ITEM_ASSERT = 4,
    ITEM_DELAY = 5,
};

// One step of a loaded sequence.
struct Item {
    msgs::motoctl::command command{};
    msgs::motoctl::parameter parameter{};
    bool charger_management = false;
    uint8_t charger_id = 0;
    // Waits and asserts: what the motor's state must show.
    std::function<bool(const msgs::motoctl::state&)> condition;
    uint8_t motor_id = 0;
    int64_t delay = 0;  // µs
    std::string file;   // the last component of the path it came from
    uint32_t line = 0;
    std::string text;   // the line as read
    uint8_t type = ITEM_COMMAND;
    bool nofail = false;
};

// Loads station sequences (plain-text files of motor commands, waits,
// delays and charger switches) into a list of steps and runs them one after
// another, a little on every pass of the station's loop. After a failed step
// it runs the sequence "stop" and reports the run as failed. Loop thread only.
class SequenceExecutor {
public:
    using Clock = std::function<int64_t()>;

    enum State : uint32_t {
        STATE_IDLE = 0,
        STATE_RUNNING = 1,
        STATE_FINISHED = 2,
        STATE_FAILED = 3,
    };

    enum StepResult : int {
        STEP_IN_PROGRESS = 1,
        STEP_DONE = 2,
        STEP_FAILED = 3,
    };

    struct FileContext {
        std::string path;
        uint32_t line = 0;
    };

    // A wait on a moving motor fails after this long.
    static constexpr int64_t WAIT_LIMIT_US = 60000000;
    // Loaded files nest at most this deep.
    static constexpr size_t MAX_LOAD_DEPTH = 16;

    SequenceExecutor(ChargerHandler& chargers, std::string&& directory, Clock clock = time_us);

    // Loads the sequence `name` with init.txt before and epilogue.txt after it
    // (neither for "init" and "stop"): 0 and state 1, or -1 and state 3.
    int execute(const std::string& name);
    // One pass; returns the state.
    uint32_t process();
    int execute_item(const Item& item);
    // The motor handler's news about requests.
    void request_executed(uint16_t id) { _executed = id; }
    void request_failed(uint16_t id) { _failed = id; }
    // Forgets the run; the state stays.
    void reset();
    // Forgets the run and counts it as failed: a run abandoned from outside
    // must neither report success nor keep refusing new runs.
    void abandon() {
        reset();
        _state = STATE_FAILED;
    }
    // Fails the running run from outside, as a failed step does: `reason` is
    // logged, the stop sequence runs (unless it already does) and the run
    // ends failed. False, with nothing logged, when no run is going.
    bool fail(const std::string& reason);

    void set_motors(MotorsInterface* motors) { _motors = motors; }
    uint32_t get_state() const { return _state; }
    const std::vector<Item>& steps() const { return _steps; }
    const std::string& last_error() const { return _last_error; }
    const std::map<std::string, std::string>& variables() const { return _variables; }
    const std::string& directory() const { return _directory; }

    // Reads one file into the steps (the caller pushes and pops its file
    // context): 0, or -1 at the first bad line or when the file cannot be
    // opened (the last error then names the file and why).
    int load(const std::string& path);
    int format_parse_error(const std::string& message);
    int format_exec_error(const Item& item, const std::string& message);
    void set_variables_from_parameters();
    std::vector<FileContext>& file_contexts() { return _files; }

    static bool check_motor_moving_command(const msgs::motoctl::command& command);
    bool validate_command(const msgs::motoctl::command& command);

private:
    int load_named(const std::string& path);
    int parse_line(const std::string& raw);
    // The command of one line's words, keyword first. A number that does not
    // convert throws, and parse_line makes it the line's error.
    int parse_command_line(const std::vector<std::string>& words);
    int parse_value(const std::string& word, std::string& out);
    int parse_motor_id(const std::string& word, uint8_t& out);
    int parse_wait(const std::vector<std::string>& words);
    int parse_delay(const std::vector<std::string>& words);
    int parse_param(const std::vector<std::string>& words);
    int parse_move(const std::vector<std::string>& words);
    int parse_command(const std::vector<std::string>& words, uint8_t action);
    int parse_set(const std::vector<std::string>& words);
    int parse_load(const std::vector<std::string>& words);
    int parse_set_charger_management(const std::vector<std::string>& words);
    int parse_assert(const std::vector<std::string>& words);
    int parse_assert_less(const std::vector<std::string>& words);
    int parse_assert_switch(const std::vector<std::string>& words);

    // Replaces the run by the stop sequence, which then runs on the next
    // passes; the run ends failed once it is done.
    void start_stop_sequence();
    int execute_request(const Item& item, bool parameter);
    int update_item_request(const Item& item);
    void reset_request_state();

    ChargerHandler& _chargers;
    std::string _directory;
    std::vector<Item> _steps;
    uint64_t _current = 0;
    uint64_t _announced = 1;
    bool _stop = false;
    MotorsInterface* _motors = nullptr;
    int32_t _pending = -1;
    int32_t _executed = -1;
    int32_t _failed = -1;
    std::vector<FileContext> _files;
    std::map<std::string, std::string> _variables;
    std::string _last_error;
    std::map<uint8_t, int64_t> _moving_since;
    int64_t _delay_start = 0;
    bool _delay_active = false;
    uint32_t _state = STATE_IDLE;
    std::map<std::string, uint8_t> _parameter_names;
    // Counts resets, so that a step can tell that the run it belonged to was
    // cleared while it sent a request.
    uint64_t _run_generation = 0;
    Clock _clock;
};

}  // namespace orvanta::nestbay
