/*
 * Reads a version text by splitting it at '-' and taking fields off the end: first the dirty mark,
 * then a hash with its commit count, then a pre-release field. The text is valid if only the
 * vX.Y.Z field is left, which is parsed before the others. A refused text can therefore leave
 * numbers or a hash in the result.
 */
#include "orvanta/fwpush_core/firmware_tools/version.h"

#include <cstring>

#include "orvanta/containers/array_list.h"
#include "orvanta/containers/text.h"

namespace version {

namespace {

using orvanta::ConstSlice;

// A number of decimal digits only (no blank, no sign) that fits 32 bits.
bool parse_u32(ConstSlice<char> text, uint32_t& out) {
    if (text.len == 0) {
        return false;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checked after every digit, so value is at most 4294967295 before the next multiplication
        // and the 64-bit sum cannot wrap, however long the text is.
        if (value > UINT32_MAX) {
            return false;
        }
    }
    out = static_cast<uint32_t>(value);
    return true;
}

bool starts_with(ConstSlice<char> text, const char* prefix) {
    const size_t n = strlen(prefix);
    return text.len >= n && memcmp(text.data, prefix, n) == 0;
}

bool parse_numbers(ConstSlice<char> text, Version& out) {
    orvanta::ArrayListAlloc<ConstSlice<char>, 4> pieces;
    orvanta::split(text, '.', pieces);
    if (pieces.size != 3 || pieces.overflow) {
        return false;
    }
    const ConstSlice<char> first = pieces[0];
    if (first.len < 2 || first.data[0] != 'v') {
        return false;
    }
    return parse_u32(ConstSlice<char>{first.data + 1, first.len - 1}, out.major) &&
           parse_u32(pieces[1], out.minor) && parse_u32(pieces[2], out.patch);
}

}  // namespace

bool get_version_from_git_describe(Version& out, ConstSlice<char> text) {
    out = Version{};
    if (text.data == nullptr || text.len == 0) {
        return false;
    }
    // Six places: a sixth field only shows that there are too many.
    orvanta::ArrayListAlloc<ConstSlice<char>, 6> fields;
    orvanta::split(text, '-', fields);
    size_t count = fields.size;
    if (count < 1 || count > 5 || fields.overflow) {
        return false;
    }
    if (!parse_numbers(fields[0], out)) {
        return false;
    }

    // Any beginning of "dirty", the empty one included, marks a dirty tree.
    if (count >= 2) {
        const ConstSlice<char> last = fields[count - 1];
        // The length test comes first, so that memcmp stays inside the word "dirty".
        if (last.len <= 5 && (last.len == 0 || memcmp(last.data, "dirty", last.len) == 0)) {
            out.dirty = true;
            --count;
        }
    }

    if (count >= 2) {
        const ConstSlice<char> last = fields[count - 1];
        if (last.len > 31) {
            return false;
        }
        if (last.len > 0 && last.data[0] == 'g') {
            // With at most 31 characters, g included, the hash takes up to 30 and its NUL lands at
            // index 30 at the latest, the array's last.
            memcpy(out.hash, last.data + 1, last.len - 1);
            out.hash[last.len - 1] = '\0';
            --count;
            // A hash needs a commit count in front of it.
            if (count == 1 || !parse_u32(fields[count - 1], out.commits)) {
                return false;
            }
            // For "v1.2.3-14-g0a1b2c3-dirty" count has gone from 4 to 3, 2 and now 1.
            --count;
        }
    }

    if (count >= 2) {
        const ConstSlice<char> pre_release = fields[1];
        if (count != 2 || !starts_with(pre_release, "rc") || pre_release.len == 3) {
            return false;
        }
        --count;
    }
    return count == 1;
}

}  // namespace version
