/*
 * Checks the choice of background state and the exact times, colours and tones that the
 * notificator publishes. The fixture moves its own clock, calls `update`, and after each call
 * pairs the light and buzzer messages into one growing list. Tests change the state, the armed
 * flag or the event between runs and compare the part of the list that follows a chosen moment. No
 * real time passes, so times are compared for equality.
 */
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/event_notificator/event_notificator.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

// The notificator driven as the commander drives it, once every 10 ms on a
// synthetic clock, with what it publishes read back from LED_CONTROL (queued)
// and BUZZER_CONTROL.

namespace orvanta {
namespace {

// In microseconds, like STEP. Ten cycles make one step with no remainder, so an update falls
// exactly on each step time and the expected times need no tolerance.
constexpr int64_t CYCLE = 10000;
constexpr int64_t STEP = EventNotificator::STEP_PERIOD;

struct Output {
    int64_t time;
    uint32_t color;
    uint16_t freq;
};

bool operator==(const Output& a, const Output& b) {
    return a.time == b.time && a.color == b.color && a.freq == b.freq;
}

// Lets a failed comparison print readable values. The hex setting stays on a stream once set, so
// it is switched back before the tone is written.
std::ostream& operator<<(std::ostream& os, const Output& o) {
    return os << "{t " << o.time << ", color 0x" << std::hex << o.color << std::dec << ", freq " << o.freq << "}";
}

class EventNotificatorTest : public ::testing::Test {
protected:
    // Moves both subscriptions to the latest revision of their topics, so that messages published
    // before this test are not collected as its output. The topic's mutex is held while its
    // revision is read.
    EventNotificatorTest() {
        for (TopicBase* topic : {static_cast<TopicBase*>(topics::led_control()),
                                 static_cast<TopicBase*>(topics::buzzer_control())}) {
            std::lock_guard<Mutex> lock(topic->mutex);
            (topic == topics::led_control() ? led_sub.get_last_revision() : buzzer_sub.get_last_revision()) =
                topic->get_last_revision();
        }
    }

    // Runs commander cycles up to `until` (exclusive), collecting every
    // publication.
    void run_until(int64_t until) {
        // The clock moves after the update, so on return `now` is a cycle that has not run yet. A
        // publication due exactly at `until` is therefore left out, which is why several tests run
        // one CYCLE longer to catch the last one.
        while (now < until) {
            notificator->update(now, state);
            collect();
            now += CYCLE;
        }
    }
    void run_for(int64_t duration) { run_until(now + duration); }

    // Expects each light message to have a buzzer message with the same timestamp. It must run
    // after each update: the timestamps are checked against the current `now`, so a message picked
    // up a cycle late would fail. A failed ASSERT leaves only this helper, not the test that
    // called it.
    void collect() {
        msgs::autopilot::led_control led;
        while (led_sub.update(led)) {
            msgs::autopilot::buzzer_control buzzer;
            ASSERT_TRUE(buzzer_sub.update(buzzer)) << "light without buzzer at " << now;
            ASSERT_EQ(led_sub.get_timestamp(), now);
            ASSERT_EQ(buzzer_sub.get_timestamp(), now);
            EXPECT_EQ(led.led_id, 0);
            out.push_back({now, led.color, buzzer.freq});
        }
        msgs::autopilot::buzzer_control extra;
        EXPECT_FALSE(buzzer_sub.update(extra)) << "buzzer without light at " << now;
    }

    // The publications from `from` on, with times relative to it.
    std::vector<Output> since(int64_t from) const {
        // The list holds everything since the fixture was built, including earlier loop cases, so
        // tests cut it by time rather than clearing it.
        std::vector<Output> r;
        for (const Output& o : out) {
            if (o.time >= from) {
                r.push_back({o.time - from, o.color, o.freq});
            }
        }
        return r;
    }

    std::unique_ptr<EventNotificator> notificator = std::make_unique<EventNotificator>();
    int state = 0;
    // Well above the notificator's initial next step time of 0, so the first update plays a step
    // at once.
    int64_t now = 1000000000;
    std::vector<Output> out;
    Subscription<Topic<msgs::autopilot::led_control, 6, 0>> led_sub{topics::led_control(), true};
    Subscription<Topic<msgs::autopilot::buzzer_control, 1, 0>> buzzer_sub{topics::buzzer_control()};
};

struct StateCase {
    bool load_failed;
    uint8_t calibration_step;
    uint8_t battery;
    bool valid_pos;
    int want;
};

TEST(EventNotificatorState, ChosenInOrderOfPriority) {
    // The battery rows sit on both sides of each limit: 25 and 24, 10 and 9. The rows that combine
    // conditions show which one wins; a running calibration with battery 0 and no position, for
    // example, must give 4.
    const StateCase cases[] = {
        {false, 0, 25, true, 0},  {false, 0, 100, true, 0}, {false, 0, 25, false, 1}, {false, 0, 24, true, 2},
        {false, 0, 10, false, 2}, {false, 0, 9, true, 3},   {false, 0, 0, true, 3},   {false, 1, 0, false, 4},
        {false, 3, 50, true, 4},  {true, 1, 0, false, 5},   {true, 0, 100, true, 5},
    };
    for (const StateCase& c : cases) {
        // A uint8_t streams as a character, so the numbers are cast to int to be legible in the
        // trace.
        SCOPED_TRACE(testing::Message() << "load_failed " << c.load_failed << " step " << int(c.calibration_step)
                                        << " battery " << int(c.battery) << " valid_pos " << c.valid_pos);
        EXPECT_EQ(EventNotificator::background_state(c.load_failed, c.calibration_step, c.battery, c.valid_pos),
                  c.want);
    }
}

// Durations here count notificator steps. The lit step of the armed form has no field because it
// is one step long in every state.
struct FormCase {
    int state;
    uint32_t color;
    int64_t disarmed_steps;
    uint16_t disarmed_freq;
    int64_t armed_dark_steps;
    uint16_t armed_freq;
};

// Written out by hand because the notificator's own table is local to its source file; a change
// there needs the same change here.
const FormCase FORMS[] = {
    {0, 0x00FF00, 10, 0, 9, 0},     {1, 0x0000FF, 10, 0, 9, 0}, {2, 0xFFFF00, 10, 0, 9, 1568},
    {3, 0xFF0000, 10, 0, 1, 1318},  {4, 0xFFFFFF, 5, 0, 9, 0},  {5, 0xFF0000, 3, 261, 3, 261},
};

// Disarmed: n dark, then n lit; after an acknowledge (0.6 s) so that state 0
// is built too.
TEST_F(EventNotificatorTest, DisarmedFormIsDarkThenLit) {
    for (const FormCase& c : FORMS) {
        SCOPED_TRACE(testing::Message() << "state " << c.state);
        notificator = std::make_unique<EventNotificator>();
        state = c.state;
        now += 10 * STEP;
        notificator->notify_event(EventNotificator::ACKNOWLEDGE);
        const int64_t start = now;
        // The acknowledge takes 1 + 1 + 1 + 3 = 6 steps. Four background phases follow, and the
        // fifth, due exactly at the end, is excluded. For state 4, with 5 steps a phase, the
        // outputs come at 0, 0.5, 1 and 1.5 s.
        run_for(6 * STEP + 4 * c.disarmed_steps * STEP);
        const std::vector<Output> got = since(start + 6 * STEP);
        const int64_t n = c.disarmed_steps * STEP;
        const std::vector<Output> want = {{0, 0, 0}, {n, c.color, c.disarmed_freq}, {2 * n, 0, 0},
                                          {3 * n, c.color, c.disarmed_freq}};
        EXPECT_EQ(got, want);
    }
}

// Arming plays the yellow tone for 2 s, then the armed form: 1 lit with the
// state's tone, n dark.
TEST_F(EventNotificatorTest, ArmingPlaysItsToneThenTheArmedForm) {
    for (const FormCase& c : FORMS) {
        SCOPED_TRACE(testing::Message() << "state " << c.state);
        notificator = std::make_unique<EventNotificator>();
        state = c.state;
        now += 10 * STEP;
        run_for(STEP / 2);
        notificator->set_armed(true);
        EXPECT_EQ(notificator->get_current_event(), EventNotificator::ARMED);
        const int64_t start = now;
        // One lit step plus the dark ones: 2 steps for state 3, 10 for state 2.
        const int64_t period = (1 + c.armed_dark_steps) * STEP;
        // The first step of the arming pattern comes with the next step time,
        // which the background set half a step ago.
        const int64_t first = STEP / 2;
        // The extra cycle takes in the third lit step, which is due exactly two periods after the
        // tone ends.
        run_for(first + 20 * STEP + 2 * period + CYCLE);
        const std::vector<Output> want = {
            {first, 0xFFFF00, 1661},
            {first + 20 * STEP, c.color, c.armed_freq},
            {first + 21 * STEP, 0, 0},
            {first + 20 * STEP + period, c.color, c.armed_freq},
            {first + 21 * STEP + period, 0, 0},
            {first + 20 * STEP + 2 * period, c.color, c.armed_freq},
        };
        EXPECT_EQ(since(start), want);
        EXPECT_EQ(notificator->get_current_event(), EventNotificator::NONE);
    }
}

TEST_F(EventNotificatorTest, StepOfDurationTenPublishesOncePerSecond) {
    state = 2;
    run_for(STEP);
    const int64_t start = now;
    run_for(20 * 1000000);
    const std::vector<Output> got = since(start);
    ASSERT_EQ(got.size(), 20u);
    for (size_t i = 0; i < got.size(); ++i) {
        // Twenty outputs in twenty seconds that share one remainder must be exactly a second
        // apart.
        EXPECT_EQ(got[i].time % 1000000, got[0].time % 1000000);
    }
}

TEST_F(EventNotificatorTest, LowerEventIsDroppedAndTheHigherRunsToItsEnd) {
    state = 1;
    run_for(STEP);
    notificator->notify_event(EventNotificator::ERROR);
    run_for(STEP);
    notificator->notify_event(EventNotificator::ACKNOWLEDGE);
    EXPECT_EQ(notificator->get_current_event(), EventNotificator::ERROR);
    // ERROR began one step earlier, so the expected times count from its first step and not from
    // the dropped request.
    const int64_t start = now - STEP;
    // Nine steps of ERROR, ten dark steps of the background, and one cycle to catch the lit step
    // due at 19.
    run_for(9 * STEP + 10 * STEP + CYCLE);
    const std::vector<Output> want = {
        {0, 0xFF0000, 1975}, {3 * STEP, 0xFF0000, 1661}, {6 * STEP, 0, 0},
        // The background of state 1, from its start.
        {9 * STEP, 0, 0},    {19 * STEP, 0x0000FF, 0},
    };
    EXPECT_EQ(since(start), want);
    EXPECT_EQ(notificator->get_current_event(), EventNotificator::NONE);
}

TEST_F(EventNotificatorTest, EqualOrHigherEventRestartsThePattern) {
    run_for(STEP);
    const int64_t start = now;
    notificator->notify_event(EventNotificator::CALIBRATION);
    run_for(2 * STEP);
    notificator->notify_event(EventNotificator::CALIBRATION);
    run_for(STEP);
    notificator->notify_event(EventNotificator::ERROR);
    run_for(STEP);
    // The repeated CALIBRATION shows in the third output: without a restart the tone would be
    // 2217, the pattern's third step, instead of 1760 again. ERROR then cuts in after one step.
    const std::vector<Output> want = {
        {0, 0xFFFFFF, 1760}, {STEP, 0, 1975}, {2 * STEP, 0xFFFFFF, 1760}, {3 * STEP, 0xFF0000, 1975},
    };
    EXPECT_EQ(since(start), want);
}

// An event outside 1 to 4 ends the event in play but its pattern goes on,
// from its first step, looping like a background until something rebuilds it.
TEST_F(EventNotificatorTest, EventOutOfRangeEndsTheEventButKeepsThePattern) {
    run_for(STEP);
    notificator->notify_event(EventNotificator::ERROR);
    // Four steps in, ERROR is already in its second tone, so the output at time 0 below shows that
    // the pattern went back to its first step.
    run_for(4 * STEP);
    // Event has int as its fixed underlying type, so 7 is a valid value to hold even though no
    // enumerator has it.
    notificator->notify_event(static_cast<EventNotificator::Event>(7));
    EXPECT_EQ(notificator->get_current_event(), EventNotificator::NONE);
    const int64_t start = now;
    run_for(18 * STEP);
    const std::vector<Output> want = {
        {0, 0xFF0000, 1975}, {3 * STEP, 0xFF0000, 1661}, {6 * STEP, 0, 0},
        {9 * STEP, 0xFF0000, 1975}, {12 * STEP, 0xFF0000, 1661}, {15 * STEP, 0, 0},
    };
    EXPECT_EQ(since(start), want);
}

TEST_F(EventNotificatorTest, NewStateWaitsForTheEventToEnd) {
    state = 1;
    run_for(STEP);
    notificator->notify_event(EventNotificator::ACKNOWLEDGE);
    run_for(STEP);
    state = 3;
    const int64_t start = now;
    run_for(15 * STEP);
    // The acknowledge goes on (steps 2 to 4 of 6), then state 3's form.
    const std::vector<Output> want = {{0, 0, 0}, {STEP, 0x00FF00, 2489}, {2 * STEP, 0, 0}, {5 * STEP, 0, 0},
                                      {15 * STEP, 0xFF0000, 0}};
    // State 3 lights up exactly 15 steps after `start`, just outside the run, so four outputs are
    // expected here and the fifth only after one more cycle.
    ASSERT_EQ(since(start).size(), 4u);
    run_for(CYCLE);
    EXPECT_EQ(since(start), want);
}

TEST_F(EventNotificatorTest, NewStateWithoutEventStartsItsPatternAtOnce) {
    state = 1;
    // Four of the ten dark steps of state 1 have been counted by now. The new pattern can only be
    // announced at its first step time if that count is cleared.
    run_for(3 * STEP + CYCLE);
    state = 4;
    const int64_t start = now;
    run_for(11 * STEP);
    // The step time of the old pattern is kept: the new one starts with it.
    const int64_t first = STEP - CYCLE;
    const std::vector<Output> want = {{first, 0, 0}, {first + 5 * STEP, 0xFFFFFF, 0}, {first + 10 * STEP, 0, 0}};
    EXPECT_EQ(since(start), want);
}

// Disarming while the arming tone plays is dropped (2 < 4), but the copy is
// taken at once and the count restarts, so the tone's step starts again and
// the disarmed form follows it.
TEST_F(EventNotificatorTest, DisarmDuringTheArmingToneTakesTheDisarmedFormAfterIt) {
    run_for(STEP);
    notificator->set_armed(true);
    // Five of the tone's twenty steps have passed. The restart gives it twenty more, so the dark
    // step comes at 20 after the disarm, and the lit one ten steps later at 30.
    run_for(5 * STEP);
    notificator->set_armed(false);
    EXPECT_EQ(notificator->get_current_event(), EventNotificator::ARMED);
    const int64_t start = now;
    run_for(20 * STEP + 11 * STEP);
    const std::vector<Output> want = {{0, 0xFFFF00, 1661}, {20 * STEP, 0, 0}, {30 * STEP, 0x00FF00, 0}};
    EXPECT_EQ(since(start), want);
}

TEST_F(EventNotificatorTest, DisarmPlaysTheAcknowledgeThenTheDisarmedForm) {
    state = 2;
    run_for(STEP);
    notificator->set_armed(true);
    // Twenty steps of arming tone and five of the armed form, so no event is in play and the
    // disarm request is accepted.
    run_for(25 * STEP);
    // Marks the place in the list where the outputs after the disarm begin.
    const int64_t before = static_cast<int64_t>(out.size());
    notificator->set_armed(true);  // unchanged: nothing starts
    EXPECT_EQ(notificator->get_current_event(), EventNotificator::NONE);
    notificator->set_armed(false);
    EXPECT_EQ(notificator->get_current_event(), EventNotificator::ACKNOWLEDGE);
    run_for(6 * STEP + 11 * STEP);
    std::vector<Output> got(out.begin() + before, out.end());
    // The acknowledge announces steps at 0, 1, 2 and 3; the disarmed form follows with its dark
    // step at 6 and its lit step at 16. That gives six outputs, with gaps of 3 and 10 steps before
    // the last two.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].color, 0x00FF00u);
    EXPECT_EQ(got[0].freq, 2489);
    EXPECT_EQ(got[4].time - got[3].time, 3 * STEP);
    EXPECT_EQ(got[4].color, 0u);
    EXPECT_EQ(got[5].time - got[4].time, 10 * STEP);
    EXPECT_EQ(got[5].color, 0xFFFF00u);
    EXPECT_EQ(got[5].freq, 0);
}

}  // namespace
}  // namespace orvanta
