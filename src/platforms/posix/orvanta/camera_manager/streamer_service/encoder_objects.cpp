/*
 * Lets encoder bitrates be set through one call although GStreamer elements differ in property
 * name, integer type and unit. Each set_bitrate passes its element's property name and a value in
 * that element's unit to set_numeric_property, which looks up the property's declared type and
 * range, fits the value to them and writes it. The setters drop the result, so an element without
 * the property keeps its setting silently.
 */
#include "orvanta/camera_manager/streamer_service/encoder_objects.h"

#include <algorithm>
#include <type_traits>

namespace orvanta::camera_manager {

namespace {

template <typename T>
T clamp_to(int64_t value, T lowest, T highest) {
    if constexpr (std::is_signed_v<T>) {
        return static_cast<T>(std::clamp<int64_t>(value, lowest, highest));
    } else {
        // Negatives are caught before the cast: -1 as uint64_t would be the largest value and
        // clamp to the highest bound instead of the lowest.
        if (value < 0) {
            return lowest;
        }
        return static_cast<T>(std::clamp<uint64_t>(static_cast<uint64_t>(value), lowest, highest));
    }
}

}  // namespace

bool set_numeric_property(GstElement* element, const char* name, int64_t value) {
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
    if (spec == nullptr) {
        return false;
    }
    // The GValue takes the property's own type, so each case below must use the setter of that
    // same type.
    GValue v = G_VALUE_INIT;
    g_value_init(&v, spec->value_type);
    switch (G_TYPE_FUNDAMENTAL(spec->value_type)) {
        case G_TYPE_INT: {
            const GParamSpecInt* p = G_PARAM_SPEC_INT(spec);
            g_value_set_int(&v, clamp_to<gint>(value, p->minimum, p->maximum));
            break;
        }
        case G_TYPE_UINT: {
            const GParamSpecUInt* p = G_PARAM_SPEC_UINT(spec);
            g_value_set_uint(&v, clamp_to<guint>(value, p->minimum, p->maximum));
            break;
        }
        case G_TYPE_LONG: {
            const GParamSpecLong* p = G_PARAM_SPEC_LONG(spec);
            g_value_set_long(&v, clamp_to<glong>(value, p->minimum, p->maximum));
            break;
        }
        case G_TYPE_ULONG: {
            const GParamSpecULong* p = G_PARAM_SPEC_ULONG(spec);
            g_value_set_ulong(&v, clamp_to<gulong>(value, p->minimum, p->maximum));
            break;
        }
        case G_TYPE_INT64: {
            const GParamSpecInt64* p = G_PARAM_SPEC_INT64(spec);
            g_value_set_int64(&v, clamp_to<gint64>(value, p->minimum, p->maximum));
            break;
        }
        case G_TYPE_UINT64: {
            const GParamSpecUInt64* p = G_PARAM_SPEC_UINT64(spec);
            g_value_set_uint64(&v, clamp_to<guint64>(value, p->minimum, p->maximum));
            break;
        }
        case G_TYPE_ENUM: {
            GEnumClass* enum_class = G_PARAM_SPEC_ENUM(spec)->enum_class;
            // An enumeration is not clamped, since its members need not be contiguous: a number
            // that names no member is refused and the property left alone.
            if (g_enum_get_value(enum_class, static_cast<gint>(value)) == nullptr) {
                g_value_unset(&v);
                return false;
            }
            g_value_set_enum(&v, static_cast<gint>(value));
            break;
        }
        default:
            g_value_unset(&v);
            return false;
    }
    g_object_set_property(G_OBJECT(element), name, &v);
    g_value_unset(&v);
    return true;
}

void VPxEncoder::set_bitrate(uint32_t bitrate) { (void)set_numeric_property(_encoder, "target-bitrate", bitrate); }

void OmxVPxEncoder::set_bitrate(uint32_t bitrate) { (void)set_numeric_property(_encoder, "bitrate", bitrate); }

// Integer division: 1500999 bit/s becomes 1500, and 999 becomes 0, which is then raised to the
// property's minimum if that is higher.
void VaapiVP8Encoder::set_bitrate(uint32_t bitrate) { (void)set_numeric_property(_encoder, "bitrate", bitrate / 1000); }

}  // namespace orvanta::camera_manager
