/*
 * Checks that a status text reaches both the console and the STATUS_TEXT topic, and in what form.
 * The tests send a text with stdout captured, then compare the printed line, the published message
 * or the topic's raw entry with what was sent. They share one topic for the whole process, so a
 * reader has to start past the texts of earlier tests, and a listener has to be taken off before
 * its test ends.
 */
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "orvanta/console/console.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/status_text/status_text.h"
#include "orvanta/topics/subscription.h"

namespace {

using orvanta::SEVERITY_ERROR;
using orvanta::SEVERITY_INFO;
using orvanta::SEVERITY_WARNING;
using StatusText = orvanta::msgs::autopilot::status_text;

// Reads the status texts published since the reader was made.
struct Reader {
    // Moves the subscription up to the topic's present revision, read under the topic's mutex, so
    // that earlier texts count as seen. A reader must therefore be made before the text it is to
    // check is sent.
    Reader() : sub(orvanta::topics::status_text(), true) {
        auto* topic = orvanta::topics::status_text();
        std::lock_guard<orvanta::Mutex> lock(topic->mutex);
        sub.get_last_revision() = topic->get_last_revision();
    }

    StatusText next() {
        StatusText msg;
        // EXPECT rather than ASSERT: a failed gtest ASSERT returns without a value, which does not
        // compile in a function that returns a message.
        EXPECT_TRUE(sub.update(msg));
        return msg;
    }

    orvanta::Subscription<orvanta::Topic<StatusText, orvanta::topics::STATUS_TEXT_DEPTH, 0>> sub;
};

TEST(StatusText, TheTopicIsThereFromStartUpAfterParametersUpdate) {
    ASSERT_NE(orvanta::status_text_pub, nullptr);
    EXPECT_EQ(orvanta::status_text_pub, orvanta::topics::status_text());
    EXPECT_STREQ(orvanta::status_text_pub->get_name(), "STATUS_TEXT");

    // Nothing in this test program creates a topic before main, so the two
    // static ones head the registry, in a fixed order.
    std::lock_guard<orvanta::Mutex> lock(orvanta::topics_registry_mutex());
    auto* list = orvanta::topics_list();
    // Fatal, since entries 0 and 1 are indexed next.
    ASSERT_GE(list->size, 2u);
    EXPECT_STREQ((*list)[0]->get_name(), "PARAMETERS_UPDATE");
    EXPECT_EQ((*list)[1], orvanta::status_text_pub);
}

struct CutCase {
    size_t length;
    size_t published;
};

// The lengths sit around the limit of a 128-byte field whose last byte is NUL: 127 characters fit
// whole, while at 128 the copy fills the field and the NUL then replaces the last character,
// leaving 127.
const CutCase kCutCases[] = {
    {0, 0}, {1, 1}, {126, 126}, {127, 127}, {128, 127}, {200, 127},
};

TEST(StatusText, PrintsTheWholeTextButPublishesAtMost127Characters) {
    for (const auto& c : kCutCases) {
        SCOPED_TRACE(c.length);
        std::string text;
        for (size_t i = 0; i < c.length; ++i) {
            text.push_back(static_cast<char>('a' + i % 26));
        }
        Reader reader;
        testing::internal::CaptureStdout();
        orvanta::status_text(SEVERITY_WARNING, text.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "STATUS: " + text + "\n");

        const StatusText msg = reader.next();
        EXPECT_EQ(msg.severity, SEVERITY_WARNING);
        // strnlen stays within the field, so a missing NUL fails the comparison instead of reading
        // on past the message.
        EXPECT_EQ(std::string(msg.text, strnlen(msg.text, sizeof(msg.text))), text.substr(0, c.published));
        EXPECT_EQ(msg.text[127], '\0');
        // strncpy fills the rest of the field with NULs; for a text of 1 character, bytes 1 to 127
        // are checked.
        for (size_t i = c.published; i < sizeof(msg.text); ++i) {
            ASSERT_EQ(msg.text[i], '\0') << "padding at " << i;
        }
    }
}

TEST(StatusText, PublishesAll129BytesStampedWithTheMonotonicClock) {
    auto* topic = orvanta::topics::status_text();
    const int64_t before = orvanta::time_us();
    testing::internal::CaptureStdout();
    orvanta::status_text(SEVERITY_INFO, "Home position set");
    testing::internal::GetCapturedStdout();
    const int64_t after = orvanta::time_us();

    std::lock_guard<orvanta::Mutex> lock(topic->mutex);
    // The entry holds the severity byte followed by the 128-byte text, 129 in all, so the text
    // starts at data + 1. The lock is held to the end because entry is a pointer, not a copy.
    const auto* entry = topic->get_message_entry(topic->get_last_revision());
    EXPECT_EQ(entry->size, 129u);
    EXPECT_GE(entry->timestamp, before);
    EXPECT_LE(entry->timestamp, after);
    EXPECT_EQ(entry->data[0], SEVERITY_INFO);
    EXPECT_STREQ(reinterpret_cast<const char*>(entry->data + 1), "Home position set");
}

TEST(StatusText, FormattedTextsPrintAndPublishTheSameCutText) {
    Reader reader;
    const std::string long_arg(300, 'x');
    const uint8_t step = 3;
    char mutable_name[] = "gyro";

    testing::internal::CaptureStdout();
    orvanta::status_textf(SEVERITY_INFO, "%s calibration step: %d", "accel", step);
    orvanta::status_textf(SEVERITY_ERROR, "error saving parameters");
    // Without arguments the text goes through "%s", so its own percent signs come out unchanged.
    orvanta::status_textf(SEVERITY_ERROR, "100% sure %s");
    orvanta::status_textf(SEVERITY_WARNING, "%s lost", mutable_name);
    orvanta::status_textf(SEVERITY_WARNING, "long: %s", long_arg.c_str());
    orvanta::status_textf(SEVERITY_INFO, "%d of %u at %.1f", -4, 7u, 2.5);
    // The prefix takes 6 characters, which leaves room for 121 of the 300 x's. Unlike status_text,
    // the formatted call prints the cut text too.
    const std::string cut = ("long: " + long_arg).substr(0, 127);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "STATUS: accel calibration step: 3\n"
              "STATUS: error saving parameters\n"
              "STATUS: 100% sure %s\n"
              "STATUS: gyro lost\n"
              "STATUS: " + cut + "\n"
              "STATUS: -4 of 7 at 2.5\n");

    const char* const want[] = {"accel calibration step: 3", "error saving parameters", "100% sure %s", "gyro lost",
                                cut.c_str(), "-4 of 7 at 2.5"};
    const uint8_t severities[] = {SEVERITY_INFO, SEVERITY_ERROR, SEVERITY_ERROR, SEVERITY_WARNING, SEVERITY_WARNING,
                                  SEVERITY_INFO};
    // The topic keeps all six; the reader is queued, so it sees each in turn.
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(want[i]);
        const StatusText msg = reader.next();
        EXPECT_STREQ(msg.text, want[i]);
        EXPECT_EQ(msg.severity, severities[i]);
    }
}

// A listener runs on the publishing thread; it must find the console lock
// free, or a listener that prints would deadlock.
class ConsoleProbe : public orvanta::TopicListener {
public:
    void on_topic_update(orvanta::TopicBase&) override {
        ++calls;
        // Tries the lock rather than waiting for it, so that a held console lock shows as
        // console_free left false.
        if (orvanta::stdout_mutex.try_lock()) {
            console_free = true;
            orvanta::stdout_mutex.unlock();
        }
    }
    int calls = 0;
    bool console_free = false;
};

TEST(StatusText, ListenersRunWithTheConsoleLockReleased) {
    auto* topic = orvanta::topics::status_text();
    ConsoleProbe probe;
    {
        // Held only while the listener is added: publishing locks the topic on this same thread.
        std::lock_guard<orvanta::Mutex> lock(topic->mutex);
        ASSERT_TRUE(topic->add_listener(probe));
    }
    testing::internal::CaptureStdout();
    orvanta::status_text(SEVERITY_INFO, "probe");
    orvanta::status_textf(SEVERITY_INFO, "probe %d", 2);
    testing::internal::GetCapturedStdout();
    {
        std::lock_guard<orvanta::Mutex> lock(topic->mutex);
        // The probe is a local, so it must leave the topic before it is destroyed.
        topic->remove_listener(probe);
    }
    // One call for each text, from the plain and the formatted path.
    EXPECT_EQ(probe.calls, 2);
    EXPECT_TRUE(probe.console_free);
}

}  // namespace
