#pragma once

// Stand-ins of the target's GStreamer elements that are not on this machine,
// registered in the test process only, under the target's names: the OMX and
// VA-API encoders as subclasses of vp8enc and vp9enc that forward their
// rate-control and bitrate properties, and nvvidconv as a pass-through
// element (used only to check the built element order, never played).

#include <algorithm>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace orvanta::camera_test {

namespace stand_in_detail {

enum Property { PROP_0, PROP_RATE_CONTROL, PROP_BITRATE };

// How a stand-in maps its two properties onto its parent's.
struct Flavour {
    const char* rate_control_name;
    unsigned bitrate_unit;  // bit/s per unit of the stand-in's "bitrate"
    bool gpu_input;         // takes frames in GPU memory, as the target's OMX encoders do
};

inline const Flavour kOmx{"control-rate", 1, true};
inline const Flavour kVaapi{"rate-control", 1000, false};

inline const Flavour* flavour_of(GObject* object) {
    return static_cast<const Flavour*>(g_type_get_qdata(G_OBJECT_TYPE(object), g_quark_from_static_string("flavour")));
}

inline void set_property(GObject* object, guint id, const GValue* value, GParamSpec*) {
    const Flavour* f = flavour_of(object);
    if (id == PROP_RATE_CONTROL) {
        // 2 is constant bitrate on the target; vp8enc's "cbr" is 1.
        g_object_set(object, "end-usage", g_value_get_int(value) == 2 ? 1 : 0, nullptr);
    } else if (id == PROP_BITRATE) {
        const guint64 bits = static_cast<guint64>(g_value_get_uint(value)) * f->bitrate_unit;
        g_object_set(object, "target-bitrate", static_cast<gint>(std::min<guint64>(bits, G_MAXINT)), nullptr);
    }
}

inline void get_property(GObject* object, guint id, GValue* value, GParamSpec*) {
    const Flavour* f = flavour_of(object);
    if (id == PROP_RATE_CONTROL) {
        gint end_usage = 0;
        g_object_get(object, "end-usage", &end_usage, nullptr);
        g_value_set_int(value, end_usage == 1 ? 2 : 0);
    } else if (id == PROP_BITRATE) {
        gint target = 0;
        g_object_get(object, "target-bitrate", &target, nullptr);
        g_value_set_uint(value, static_cast<guint>(target) / f->bitrate_unit);
    }
}

inline void class_init(gpointer klass, gpointer) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = set_property;
    object_class->get_property = get_property;
    const Flavour* f = static_cast<const Flavour*>(
        g_type_get_qdata(G_TYPE_FROM_CLASS(klass), g_quark_from_static_string("flavour")));
    g_object_class_install_property(
        object_class, PROP_RATE_CONTROL,
        g_param_spec_int(f->rate_control_name, "rate control", "2: constant bitrate", 0, 10, 0, G_PARAM_READWRITE));
    g_object_class_install_property(
        object_class, PROP_BITRATE,
        g_param_spec_uint("bitrate", "bitrate", "target bitrate", 0, G_MAXUINT, 0, G_PARAM_READWRITE));
    if (f->gpu_input) {
        GstCaps* caps = gst_caps_from_string("video/x-raw(memory:NVMM); video/x-raw, format=(string)I420");
        gst_element_class_add_pad_template(GST_ELEMENT_CLASS(klass),
                                           gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
        gst_caps_unref(caps);
    }
}

// Encodes as a hardware encoder would: each frame at once, no look-ahead.
inline void instance_init(GTypeInstance* instance, gpointer) {
    g_object_set(instance, "deadline", static_cast<gint64>(1), "lag-in-frames", 0, "cpu-used", 8, nullptr);
}

// A subclass of the parent element's type, made once per name.
inline GType encoder_type(const char* type_name, const char* parent_factory, const Flavour* flavour) {
    GType type = g_type_from_name(type_name);
    if (type != 0) {
        return type;
    }
    GstElementFactory* factory = gst_element_factory_find(parent_factory);
    GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory));
    const GType parent = gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded));
    gst_object_unref(loaded);
    gst_object_unref(factory);
    GTypeQuery query;
    g_type_query(parent, &query);
    GTypeInfo info{};
    info.class_size = static_cast<guint16>(query.class_size);
    info.class_init = class_init;
    info.instance_size = static_cast<guint16>(query.instance_size);
    info.instance_init = instance_init;
    // The flavour must be known before class_init runs.
    type = g_type_register_static(parent, type_name, &info, GTypeFlags(0));
    g_type_set_qdata(type, g_quark_from_static_string("flavour"), const_cast<Flavour*>(flavour));
    return type;
}

inline GType passthrough_type() {
    GstElementFactory* factory = gst_element_factory_find("identity");
    GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory));
    const GType type = gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded));
    gst_object_unref(loaded);
    gst_object_unref(factory);
    return type;
}

}  // namespace stand_in_detail

// Registers the named stand-ins in this process, once; they stay, since an
// element class remembers the factory that first made it. A test that needs
// an element missing, or nvvidconv present (it changes every GStreamer
// camera's stream pipeline), runs in a child process of its own
// (EXPECT_IN_CHILD).
inline void register_stand_ins(const std::vector<std::string>& names) {
    using namespace stand_in_detail;
    for (const std::string& name : names) {
        GstPluginFeature* known = gst_registry_lookup_feature(gst_registry_get(), name.c_str());
        if (known != nullptr) {
            gst_object_unref(known);
            continue;
        }
        GType type = 0;
        if (name == "omxvp8enc") {
            type = encoder_type("OrvantaOmxVp8StandIn", "vp8enc", &kOmx);
        } else if (name == "omxvp9enc") {
            type = encoder_type("OrvantaOmxVp9StandIn", "vp9enc", &kOmx);
        } else if (name == "vaapivp8enc") {
            type = encoder_type("OrvantaVaapiVp8StandIn", "vp8enc", &kVaapi);
        } else if (name == "nvvidconv") {
            type = passthrough_type();
        }
        gst_element_register(nullptr, name.c_str(), GST_RANK_NONE, type);
    }
}

// Runs the statements in a child process (a death-test child, which runs
// only this test): what they register stays there. Their expectations decide
// the child's exit status; their messages appear on standard output.
#define EXPECT_IN_CHILD(statements)                                                   \
    do {                                                                              \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                               \
        EXPECT_EXIT(                                                                  \
            {                                                                         \
                statements;                                                           \
                fflush(stdout);                                                       \
                _exit(::testing::Test::HasFailure() ? 1 : 0);                         \
            },                                                                        \
            ::testing::ExitedWithCode(0), "");                                        \
    } while (0)

}  // namespace orvanta::camera_test
