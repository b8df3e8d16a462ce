/*
 * Checks the GStreamer helper library against real elements, buffers, buses and GLib log lines,
 * reading results back through GStreamer's own calls. Pure text is compared byte for byte, while
 * caps, links and launch text are also proved by running short pipelines to their end of stream.
 * Reference counts are read directly to pin down who owns a buffer. Cases for failing memory or
 * descriptors change state of the whole process (injected failures, the descriptor limit, standard
 * error), so each one puts that state back before it ends. Context source cases need a running
 * ContextLoop, created first, to dispatch their callbacks.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "camera_test_support.h"
#include "orvanta/c_callbacks/c_callbacks.h"
#include "orvanta/camera_manager/gst_helpers/context_source.h"
#include "orvanta/camera_manager/gst_helpers/gst_helpers.h"
#include "orvanta/camera_manager/gst_helpers/gst_image.h"

namespace {

namespace cm = orvanta::camera_manager;
namespace gsth = orvanta::camera_manager::gst;
using orvanta::camera_test::ContextLoop;
using orvanta::camera_test::run_to_eos;
using orvanta::camera_test::wait_until;

// The type is the last argument but comes first in the text, and it is printed as a number: 255
// gives "255-x-", not a character.
TEST(CameraNames, PrefixAndElementNames) {
    EXPECT_EQ(cm::get_camera_prefix("gimbal", 0), "0-gimbal-");
    EXPECT_EQ(cm::get_camera_prefix("land", 2), "2-land-");
    EXPECT_EQ(cm::get_camera_prefix("x", 255), "255-x-");
    // Two overloads lead to the same kind of name: this one builds the prefix from name and type,
    // the next takes a prefix already built.
    EXPECT_EQ(gsth::get_element_name("GstVideoSource", "land", 2), "2-land-GstVideoSource");
    EXPECT_EQ(gsth::get_element_name("stream-src", "0-gimbal-"), "0-gimbal-stream-src");
}

// One expected launch text, with or without the rate; the other arguments are the same for both
// cases.
struct CapsTextCase {
    bool with_rate;
    const char* want;
};

// The memory feature stays inside the media type, and the rate, when given, comes last, after the
// format.
const CapsTextCase kCapsTextCases[] = {
    {false, "capsfilter name=src-capsfilter caps=\"video/x-raw(memory:NVMM), width=1920, height=1080, format=NV12\""},
    {true,
     "capsfilter name=src-capsfilter caps=\"video/x-raw(memory:NVMM), width=1920, height=1080, format=NV12, rate=30\""},
};

// Compares the exact text, since a changed separator or quote would change what gst_parse_launch
// reads.
TEST(CapsfilterText, ByteForByte) {
    for (const auto& c : kCapsTextCases) {
        SCOPED_TRACE(c.want);
        const std::string got =
            c.with_rate ? gsth::create_capsfilter_str("src-capsfilter", 1920, 1080, 30, "NV12", "video/x-raw(memory:NVMM)")
                        : gsth::create_capsfilter_no_framerate_str("src-capsfilter", 1920, 1080, "NV12",
                                                                   "video/x-raw(memory:NVMM)");
        EXPECT_EQ(got, c.want);
    }
}

// A text may look right and still not parse or negotiate, so both forms are put between a source
// and a sink and run.
TEST(CapsfilterText, ParsesAndNegotiatesInAPipeline) {
    const std::string texts[] = {
        gsth::create_capsfilter_str("f", 320, 240, 30, "I420", "video/x-raw"),
        gsth::create_capsfilter_no_framerate_str("f", 320, 240, "I420", "video/x-raw"),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        GError* error = nullptr;
        // Three buffers make the source end by itself; without a count videotestsrc would run on
        // and no end of stream would come.
        GstElement* pipeline =
            gst_parse_launch(("videotestsrc num-buffers=3 ! " + text + " ! fakesink").c_str(), &error);
        // The streamed message is evaluated only when the assertion fails, so a null error is not
        // dereferenced here.
        ASSERT_EQ(error, nullptr) << error->message;
        ASSERT_NE(pipeline, nullptr);
        EXPECT_TRUE(run_to_eos(pipeline));
        gst_object_unref(pipeline);
    }
}

// Lists the fields in the order the structure holds them, so that a comparison checks order as
// well as presence. The names are copied and outlive the caps.
std::vector<std::string> field_names(const GstStructure* s) {
    std::vector<std::string> names;
    for (int i = 0; i < gst_structure_n_fields(s); ++i) {
        names.emplace_back(gst_structure_nth_field_name(s, i));
    }
    return names;
}

// Reading the property gives a new reference to the caps, which the caller must release with
// gst_caps_unref.
GstCaps* caps_of(GstElement* capsfilter) {
    GstCaps* caps = nullptr;
    g_object_get(capsfilter, "caps", &caps, nullptr);
    return caps;
}

// A memory feature can arrive in two ways, in the features list or in parentheses after the media
// type; want_features is what must be found on the caps in either case.
struct CapsObjectCase {
    const char* label;
    bool with_rate;
    std::vector<std::string> features;
    const char* media_type;
    std::vector<std::string> want_features;
};

// Reads the made element's caps back through GStreamer and checks the structure name, field order,
// values and features.
TEST(CapsfilterObject, CapsReadBack) {
    const CapsObjectCase cases[] = {
        {"rate, no features", true, {}, "video/x-raw", {}},
        {"rate, NVMM feature", true, {"memory:NVMM"}, "video/x-raw", {"memory:NVMM"}},
        {"no rate, NVMM in the media type", false, {}, "video/x-raw(memory:NVMM)", {"memory:NVMM"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        GstElement* filter =
            c.with_rate ? gsth::create_capsfilter("cf", 640, 480, 30, "YUY2", c.features, c.media_type)
                        : gsth::create_capsfilter_no_framerate("cf", 640, 480, "YUY2", c.features, c.media_type);
        ASSERT_NE(filter, nullptr);
        EXPECT_EQ(std::string(GST_OBJECT_NAME(filter)), "cf");
        GstCaps* caps = caps_of(filter);
        ASSERT_EQ(gst_caps_get_size(caps), 1u);
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        // Also holds for "video/x-raw(memory:NVMM)": the parenthesised part becomes a caps feature
        // and is not left in the structure's name.
        EXPECT_STREQ(gst_structure_get_name(s), "video/x-raw");
        if (c.with_rate) {
            EXPECT_EQ(field_names(s), (std::vector<std::string>{"width", "height", "framerate", "format"}));
            int num = 0;
            int den = 0;
            // The rate is stored as a fraction, not an integer: 30 must read back as 30/1.
            ASSERT_TRUE(gst_structure_get_fraction(s, "framerate", &num, &den));
            EXPECT_EQ(num, 30);
            EXPECT_EQ(den, 1);
        } else {
            EXPECT_EQ(field_names(s), (std::vector<std::string>{"width", "height", "format"}));
        }
        int w = 0;
        int h = 0;
        EXPECT_TRUE(gst_structure_get_int(s, "width", &w) && w == 640);
        EXPECT_TRUE(gst_structure_get_int(s, "height", &h) && h == 480);
        EXPECT_STREQ(gst_structure_get_string(s, "format"), "YUY2");
        GstCapsFeatures* features = gst_caps_get_features(caps, 0);
        std::vector<std::string> got;
        // "Any" features have no list to walk, so they count as none found.
        if (features != nullptr && !gst_caps_features_is_any(features)) {
            for (guint i = 0; i < gst_caps_features_get_size(features); ++i) {
                const std::string f = gst_caps_features_get_nth(features, i);
                // Plain system memory is the default that caps report when no feature was set.
                // Leaving it out lets the first case expect an empty list.
                if (f != GST_CAPS_FEATURE_MEMORY_SYSTEM_MEMORY) {
                    got.push_back(f);
                }
            }
        }
        EXPECT_EQ(got, c.want_features);
        gst_caps_unref(caps);
        // A new element has a floating reference and no bin has taken it. Sinking makes that
        // reference the test's own, so the unref after it frees the element.
        gst_object_ref_sink(filter);
        gst_object_unref(filter);
    }
}

// Compares with caps parsed from text, first as created, then after adding no features, and only
// then adds one, because that changes the caps and would end the equality.
TEST(CapsObject, CreateCapsAndAddFeatures) {
    GstCaps* caps = gsth::create_caps(320, 240, 15, "I420", "video/x-raw");
    ASSERT_NE(caps, nullptr);
    GstCaps* want = gst_caps_from_string("video/x-raw, width=(int)320, height=(int)240, framerate=(fraction)15/1, "
                                         "format=(string)I420");
    EXPECT_TRUE(gst_caps_is_strictly_equal(caps, want));
    // An empty list succeeds and must leave the caps as they were, which the next comparison
    // confirms.
    EXPECT_TRUE(gsth::add_features_to_caps(caps, {}));
    EXPECT_TRUE(gst_caps_is_strictly_equal(caps, want));
    EXPECT_TRUE(gsth::add_features_to_caps(caps, {"memory:NVMM"}));
    EXPECT_TRUE(gst_caps_features_contains(gst_caps_get_features(caps, 0), "memory:NVMM"));
    gst_caps_unref(want);
    gst_caps_unref(caps);
}

// The element comes with a floating reference, which the bin it is added to takes over; the tests
// therefore release only the pipeline.
GstElement* make(const char* factory, const char* name) { return gst_element_factory_make(factory, name); }

// A clean result is not enough: the pipeline must also carry two buffers from source to sink,
// which needs both links.
TEST(LinkPipeline, LinksInOrder) {
    GstElement* pipeline = gst_pipeline_new("p");
    GstElement* src = make("videotestsrc", "a");
    g_object_set(src, "num-buffers", 2, nullptr);
    const auto result = gsth::link_pipeline(pipeline, {src, make("videoconvert", "b"), make("fakesink", "c")});
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.error, "");
    EXPECT_TRUE(run_to_eos(pipeline));
    gst_object_unref(pipeline);
}

// The link from a to b works, but b is a fakesink and has no source pad to link onward, so the
// error names c, the later of the pair.
TEST(LinkPipeline, LinkFailureNamesTheLaterElement) {
    GstElement* pipeline = gst_pipeline_new("p");
    GstElement* a = make("videotestsrc", "src-a");
    GstElement* b = make("fakesink", "sink-b");
    GstElement* c = make("fakesink", "sink-c");
    const auto result = gsth::link_pipeline(pipeline, {a, b, c});
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "Failed to link element sink-c to pipeline");
    // All elements are added before the first link is tried, so even c, whose link failed, is in
    // the pipeline and is freed with it.
    for (GstElement* e : {a, b, c}) {
        EXPECT_EQ(GST_ELEMENT_PARENT(e), pipeline);
    }
    // The link made before the failure is not undone. The pad is a new reference and has to be
    // released.
    GstPad* a_src = gst_element_get_static_pad(a, "src");
    EXPECT_TRUE(gst_pad_is_linked(a_src));
    gst_object_unref(a_src);
    gst_object_unref(pipeline);
}

// An element has one parent at most, so a bin refuses one that already sits in another. The
// failure comes in the adding pass, before any link.
TEST(LinkPipeline, AddFailureForAnElementOfAnotherBin) {
    GstElement* other = gst_pipeline_new("other");
    GstElement* taken = make("fakesink", "taken");
    ASSERT_TRUE(gst_bin_add(GST_BIN(other), taken));
    GstElement* pipeline = gst_pipeline_new("p");
    GstElement* first = make("videotestsrc", "first");
    const auto result = gsth::link_pipeline(pipeline, {first, taken});
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "Failed to add element taken to pipeline");
    // The element added before the failure stays in the new pipeline, and the refused one stays
    // with its old owner; each is freed by the bin that holds it.
    EXPECT_EQ(GST_ELEMENT_PARENT(first), pipeline);
    EXPECT_EQ(GST_ELEMENT_PARENT(taken), other);
    gst_object_unref(pipeline);
    gst_object_unref(other);
}

// Covers both uses: bytes copied from a source, and a null source that leaves the memory for the
// caller to fill.
TEST(LiveBuffer, FlagsTimesOffsetAndBytes) {
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    GstBuffer* buffer = gsth::create_live_buffer(sizeof(bytes), 123456789, 42, bytes);
    ASSERT_NE(buffer, nullptr);
    // 0x1090 is live (0x10), resync (0x80) and droppable (0x1000) together; any further flag would
    // make the comparison fail.
    EXPECT_EQ(GST_BUFFER_FLAGS(buffer), 0x1090u);
    EXPECT_EQ(GST_BUFFER_PTS(buffer), 123456789u);
    EXPECT_FALSE(GST_CLOCK_TIME_IS_VALID(GST_BUFFER_DTS(buffer)));
    EXPECT_EQ(GST_BUFFER_OFFSET(buffer), 42u);
    ASSERT_EQ(gst_buffer_get_size(buffer), sizeof(bytes));
    uint8_t back[5] = {};
    gst_buffer_extract(buffer, 0, back, sizeof(back));
    EXPECT_EQ(memcmp(back, bytes, sizeof(bytes)), 0);
    gst_buffer_unref(buffer);

    // 640 * 480 * 3 is 921600 bytes. Without source data the contents are not checked, only that
    // the buffer has the full size and can still be written.
    GstBuffer* empty = gsth::create_live_buffer(640 * 480 * 3, 0, 0, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(gst_buffer_get_size(empty), 640u * 480u * 3u);
    EXPECT_TRUE(gst_buffer_is_writable(empty));
    gst_buffer_unref(empty);
}

// Shows that the image describes the buffer's memory without copying it, and how many references
// it holds while it lives.
TEST(GstImage, DescribesTheMappedBufferInPlace) {
    // I420 needs 1.5 bytes a pixel: 76800 for brightness and two planes of 19200 for colour,
    // 115200 in all.
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 320 * 240 * 3 / 2, nullptr);
    gst_buffer_memset(buffer, 0, 0x5A, 320 * 240 * 3 / 2);
    {
        cm::GstImage image(buffer, "I420", 320, 240, 8);
        EXPECT_EQ(image.format, "I420");
        EXPECT_EQ(std::string(image.header.magic, 4), "ORW1");
        EXPECT_STREQ(image.header.format, "I420");
        EXPECT_EQ(image.header.data_size, 320u * 240u * 3u / 2u);
        EXPECT_EQ(image.header.width, 320u);
        EXPECT_EQ(image.header.height, 240u);
        EXPECT_EQ(image.header.bit_depth, 8);
        EXPECT_EQ(image.header.metadata_length, 0);
        EXPECT_EQ(image.buffer, nullptr);
        ASSERT_NE(image.data, nullptr);
        EXPECT_EQ(image.data[100], 0x5A);
        GstMapInfo map;
        // A second read mapping of the same buffer gives the same address, which proves that the
        // image points into the buffer itself. Read mappings may overlap.
        ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
        EXPECT_EQ(map.data, image.data);
        gst_buffer_unmap(buffer, &map);
        // One reference is the test's and one the image's; the count falls back to one when the
        // image leaves its scope.
        EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(buffer), 2);
    }
    EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(buffer), 1);
    gst_buffer_unref(buffer);
}

// A write mapping needs a buffer with a single holder. The first half has that, and the second
// half takes it away.
TEST(GstImage, WriteMapOfANewBufferAndItsFailure) {
    GstBuffer* fresh = gst_buffer_new_allocate(nullptr, 12, nullptr);
    {
        // The constructor maps while the test's reference is still the only one and adds its own
        // afterwards; the other way round this mapping would fail. Twelve bytes are 2 x 2 pixels
        // of three bytes.
        cm::GstImage image(fresh, "RGB", 2, 2, 12, GST_MAP_READWRITE);
        image.data[0] = 7;
        EXPECT_EQ(image.header.bit_depth, 12);
    }
    uint8_t first = 0;
    // Read after the image has unmapped the buffer: the byte written through the image is in the
    // buffer itself.
    gst_buffer_extract(fresh, 0, &first, 1);
    EXPECT_EQ(first, 7);

    // A buffer someone else holds as well is not writable: the mapping and so
    // the image fail, and the caller's reference is left alone.
    gst_buffer_ref(fresh);
    // The inner catch checks the text and throws the exception on, so that the outer macro can
    // check its type as well.
    EXPECT_THROW(
        {
            try {
                cm::GstImage image(fresh, "RGB", 2, 2, 8, GST_MAP_READWRITE);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "GstImage: failed to map gst buffer");
                throw;
            }
        },
        std::runtime_error);
    // Both references are the test's. The constructor threw before taking one of its own, so there
    // is nothing else to give back.
    EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(fresh), 2);
    gst_buffer_unref(fresh);
    gst_buffer_unref(fresh);
}

// Each call hands out a reference that the caller must release, to the same buffer and not to a
// copy.
TEST(ImageAsGstBuffer, SameBufferForAGstImageNullForAPlainImage) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 16, nullptr);
    cm::GstImage image(buffer, "GRAY8", 4, 4, 8);
    // Two at this point, the test's and the image's; the three calls raise the count to 3, 4 and
    // 5.
    const int base = GST_MINI_OBJECT_REFCOUNT_VALUE(buffer);
    for (int i = 1; i <= 3; ++i) {
        GstBuffer* got = gsth::image_as_gst_buffer(image);
        EXPECT_EQ(got, buffer);
        EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(buffer), base + i);
    }
    // Gives back the three references the calls returned. The test's own goes at the end, and the
    // image's when the image is destroyed after that.
    for (int i = 0; i < 3; ++i) {
        gst_buffer_unref(buffer);
    }
    // A plain image is not a GstBufferProvider, so there is no buffer to hand out.
    orvanta::image::Image plain;
    EXPECT_EQ(gsth::image_as_gst_buffer(plain), nullptr);
    gst_buffer_unref(buffer);
}

// An error or warning with and without a debug text (an empty one is still
// one) and with or without the element that posted it: the described text
// names the element and the reason the debug text ends with.
TEST(BusMessageText, ErrorAndWarningTexts) {
    GstElement* source = gst_element_factory_make("fakesrc", "2-land-src");
    // A null debug means the message carries none, while "" is a debug text that is present but
    // empty; the parsed optional must keep the two apart.
    struct Case {
        bool warning;
        const char* debug;
        bool from_element;
        const char* described;
    };
    // The reason is the last line of the debug text. A trailing line break adds no empty last
    // line, so "at element x\n" still gives "at element x". Without an element the parentheses
    // hold the reason alone, and with neither they are left out.
    const Case cases[] = {
        {false, "gstbasesrc.c(3132): gst_base_src_loop ():\nstreaming stopped, reason not-negotiated (-4)", true,
         "stream failed (element 2-land-src: streaming stopped, reason not-negotiated (-4))"},
        {false, "at element x\n", false, "stream failed (at element x)"},
        // Only where in GStreamer's sources it was raised: no reason.
        {false, "../plugins/elements/gstidentity.c(847): gst_identity_transform_ip (): /GstPipeline:p/GstIdentity:i",
         true, "stream failed (element 2-land-src)"},
        {false, nullptr, true, "stream failed (element 2-land-src)"},
        {true, "", false, "stream failed"},
        {true, nullptr, false, "stream failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.described);
        GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "stream failed");
        GstObject* from = c.from_element ? GST_OBJECT(source) : nullptr;
        GstMessage* message =
            c.warning ? gst_message_new_warning(from, error, c.debug) : gst_message_new_error(from, error, c.debug);
        // The message made its own copy of the error, so this one can go at once.
        g_error_free(error);
        const gsth::BusMessageText text = c.warning ? gsth::parse_bus_warning(message) : gsth::parse_bus_error(message);
        // Released before the checks on purpose: the parsed texts must be copies that do not point
        // into the message.
        gst_message_unref(message);
        EXPECT_EQ(text.text, "stream failed");
        ASSERT_EQ(text.debug.has_value(), c.debug != nullptr);
        if (c.debug != nullptr) {
            EXPECT_EQ(*text.debug, c.debug);
        }
        EXPECT_EQ(text.element, c.from_element ? "2-land-src" : "");
        EXPECT_EQ(text.described(), c.described);
    }
    gst_object_unref(source);
}

// After detach returns the callback must not run again, so the count read next is final.
TEST(ContextSource, TicksUntilDetachedAndNeverAfter) {
    ContextLoop loop;
    std::atomic<int> ticks{0};
    auto source = gsth::ContextSource::timeout(1, [&] { ticks.fetch_add(1); });
    ASSERT_TRUE(wait_until([&] { return ticks.load() >= 3; }));
    source->detach();
    const int after = ticks.load();
    // The next few dispatches of the context find nothing to call.
    std::atomic<int> idles{0};
    // A second source on the same context shows that it still dispatches: five ticks here with the
    // first count unchanged mean that the first source is really gone.
    auto counter = gsth::ContextSource::timeout(1, [&] { idles.fetch_add(1); });
    ASSERT_TRUE(wait_until([&] { return idles.load() >= 5; }));
    EXPECT_EQ(ticks.load(), after);
}

// Two buffers end the stream, and the end of stream message has to reach the callback through the
// watch.
TEST(ContextSource, BusWatchDeliversMessages) {
    ContextLoop loop;
    GstElement* pipeline = gst_parse_launch("videotestsrc num-buffers=2 ! fakesink", nullptr);
    GstBus* bus = gst_element_get_bus(pipeline);
    std::atomic<bool> eos{false};
    auto watch = gsth::ContextSource::bus_watch(bus, [&](GstMessage* m) {
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
            eos.store(true);
        }
    });
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    EXPECT_TRUE(wait_until([&] { return eos.load(); }));
    // The watch goes first, so that no message of the shutdown reaches a callback whose captured
    // variables are about to end.
    watch.reset();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
}

// GLib calls a source's callback: what the callback throws (no memory) is
// caught there, told in one line a second, and the source goes on.
TEST(ContextSource, ACallbackThatThrowsIsToldAndTheSourceGoesOn) {
    orvanta::test::LogCapture log;
    ContextLoop loop;
    // Three failures are injected after one call that passes, so the source has to survive them in
    // the middle of its life, not only at its start.
    orvanta::c_callbacks::inject_bad_alloc("test ticks", 3, 1);
    std::atomic<int> ticks{0};
    auto source = gsth::ContextSource::timeout(
        1, [&] { ticks.fetch_add(1); }, "test ticks");
    // Only calls that get through are counted, so reaching five shows that the source kept being
    // called after the failures.
    ASSERT_TRUE(wait_until([&] { return ticks.load() >= 5; }));
    EXPECT_EQ(orvanta::c_callbacks::injected("test ticks"), 3);
    source->detach();
    // Three failures but one line: they fall within the same second and share a limit.
    EXPECT_EQ(log.count("error: The test ticks failed and goes on: std::bad_alloc"), 1u);

    // A bus watch that failed on the first messages still delivers the rest.
    GstElement* pipeline = gst_parse_launch("videotestsrc num-buffers=2 ! fakesink", nullptr);
    GstBus* bus = gst_element_get_bus(pipeline);
    orvanta::c_callbacks::inject_bad_alloc("test bus watch", 2);
    std::atomic<bool> eos{false};
    auto watch = gsth::ContextSource::bus_watch(
        bus,
        [&](GstMessage* m) {
            if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
                eos.store(true);
            }
        },
        "test bus watch");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    EXPECT_TRUE(wait_until([&] { return eos.load(); }));
    // Both injected failures were used up, yet the end of stream still arrived, so a failing
    // callback did not remove the watch.
    EXPECT_EQ(orvanta::c_callbacks::injected("test bus watch"), 2);
    EXPECT_EQ(log.count("error: The test bus watch failed and goes on: std::bad_alloc"), 1u);
    watch.reset();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    // Injections are kept outside the test and would otherwise reach into later ones.
    orvanta::c_callbacks::clear_injections();
}

// Runs `make` while the process may open no more descriptors. Nothing but
// `make` runs meanwhile: the sanitizers need descriptors for their checks.
GstElement* made_without_descriptors(GstElement* (*make)()) {
    // Kept to be restored on the way out, as the limit holds for the whole process.
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    // Every number below the lowest free one is taken: a limit there leaves
    // none to give.
    const int lowest_free = dup(0);
    // dup returns the lowest free number. With 0 to 9 open it gives 10; closing it again and
    // setting the limit to 10 allows only 0 to 9, which are all taken.
    if (lowest_free < 0) {
        return nullptr;
    }
    close(lowest_free);
    rlimit limit = saved;
    // Only the soft limit is lowered. The hard one stays, so the process may raise the soft one
    // back without privileges.
    limit.rlim_cur = static_cast<rlim_t>(lowest_free);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return nullptr;
    }
    // Proves that the limit works: this must fail, or the element would be made under normal
    // conditions and the test would show nothing.
    const int probe = dup(0);
    GstElement* made = make();
    // Restored before the expectation, whose report may itself need a descriptor.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_LT(probe, 0) << "a descriptor was left";
    if (probe >= 0) {
        close(probe);
    }
    return made;
}

// A pipeline made when the process has no descriptor left gets a bus that
// can never deliver a message: it is told apart, and gives no bus watch.
TEST(PipelineBus, APipelineMadeWithoutDescriptorsIsToldApart) {
    // Made before the limit is lowered, as the counterpart whose bus must be found usable.
    GstElement* good = gst_pipeline_new("good");
    GstElement* bad = made_without_descriptors([] { return gst_pipeline_new("bad"); });
    ASSERT_NE(bad, nullptr);
    EXPECT_TRUE(gsth::pipeline_bus_usable(good));
    EXPECT_FALSE(gsth::pipeline_bus_usable(bad));
    GstBus* bus = gst_element_get_bus(bad);
    // A bus without its wake-up descriptor cannot be watched, so the caller gets null and has to
    // check for it.
    EXPECT_EQ(gsth::ContextSource::bus_watch(bus, [](GstMessage*) {}), nullptr);
    gst_object_unref(bus);
    gst_object_unref(bad);
    gst_object_unref(good);
}

// The non-empty lines that `write` puts on standard error (GLib's line
// handler writes there), read back from a file it was pointed at meanwhile.
std::vector<std::string> stderr_lines(const std::function<void()>& write) {
    // The process number keeps test processes running at the same time from sharing a file.
    const std::string path = std::filesystem::temp_directory_path() / ("glib_lines_" + std::to_string(getpid()));
    const int file = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    EXPECT_GE(file, 0);
    if (file < 0) {
        return {};
    }
    // A second descriptor to the real standard error, needed to put it back after the file has
    // taken its number.
    const int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    write();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    // Read only after standard error points back, so that nothing more is added to the file
    // meanwhile.
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    std::filesystem::remove(path);
    return lines;
}

// GLib's and GStreamer's own lines of one text come once, then once a
// period with the count of those held back; other texts are not held back.
TEST(RepeatedLogLines, OneTextComesOnceAPeriod) {
    // The period is 200 ms and the pause 250 ms, so the last line falls into a new period while
    // the 50 before it share the first.
    const std::vector<std::string> lines = stderr_lines([] {
        gsth::limit_repeated_log_lines(200000);
        for (int i = 0; i < 50; ++i) {
            g_log("orvanta-test", G_LOG_LEVEL_WARNING, "the same complaint");
        }
        g_log("orvanta-test", G_LOG_LEVEL_WARNING, "another complaint");
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the period passes
        g_log("orvanta-test", G_LOG_LEVEL_WARNING, "the same complaint");
    });
    // Of the 50 equal lines one is printed and 49 are held back; the other text is printed at
    // once, and the line after the pause carries the count 49.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with(": the same complaint")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(": another complaint")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with(": the same complaint (49 similar lines not printed)")) << lines[2];
    EXPECT_NE(lines[0].find("orvanta-test-WARNING"), std::string::npos) << lines[0];
}

// GLib calls the line handler: a line that finds no memory for its
// bookkeeping is printed as GLib prints it, not lost and not thrown.
TEST(RepeatedLogLines, ALineWithoutMemoryIsPrintedUnlimited) {
    const std::vector<std::string> lines = stderr_lines([] {
        // A period of 60 seconds cannot run out during the test, so a line that gets past the
        // limit does so for lack of memory and not because time has passed.
        gsth::limit_repeated_log_lines(60000000);
        orvanta::c_callbacks::inject_bad_alloc("GLib log handler", 2, 1);
        for (int i = 0; i < 4; ++i) {
            g_log("orvanta-test", G_LOG_LEVEL_WARNING, "no memory for this one");
        }
        orvanta::c_callbacks::clear_injections();
    });
    // The first through the limit, the next two unlimited, the last held back.
    ASSERT_EQ(lines.size(), 3u);
    // None of the lines ends in a count of lines held back: the unlimited ones are printed bare.
    for (const std::string& line : lines) {
        EXPECT_TRUE(line.ends_with(": no memory for this one")) << line;
    }
}

}  // namespace
