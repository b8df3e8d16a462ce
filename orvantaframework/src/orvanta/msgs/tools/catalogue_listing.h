#pragma once

// The whole message catalogue as a table: one row per message of every group
// with its group, id ("-" without one), name, payload size with every
// variable-length field empty ("+" behind it when it has such fields), where
// its secret fields lie and its schema. A secret is located, never shown.

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/msgs/all_groups.h"

namespace orvanta::msgs {

inline constexpr size_t LISTING_COLUMNS = 6;
using ListingRow = std::array<std::string, LISTING_COLUMNS>;

// "-" for a message without secrets; else "offset+length" of each secret at
// a fixed place, and "walk" when some secret is (or lies behind) a
// variable-length field.
inline std::string describe_secrets(const ::msgcodec::Secrets* secrets) {
    if (secrets == nullptr) {
        return "-";
    }
    std::string out;
    for (uint32_t i = 0; i < secrets->span_count; ++i) {
        out += (out.empty() ? "" : ",") + std::to_string(secrets->spans[i].offset) + "+" +
               std::to_string(secrets->spans[i].length);
    }
    if (secrets->zero_variable != nullptr) {
        out += out.empty() ? "walk" : ",walk";
    }
    return out;
}

inline ListingRow listing_row(const char* group, const ::msgcodec::MessageType& type) {
    return {group,
            type.id < 0 ? std::string("-") : std::to_string(type.id),
            type.metadata->name,
            std::to_string(type.fixed_size) + (type.is_fixed ? "" : "+"),
            describe_secrets(type.metadata->secrets),
            type.metadata->schema};
}

// The heading and every message, group by group in name order, each group's
// messages in catalogue order.
inline std::vector<ListingRow> catalogue_listing() {
    std::vector<ListingRow> rows{{"group", "id", "name", "size", "secrets", "schema"}};
    for (const GroupTable& group : ALL_GROUPS) {
        for (size_t i = 0; i < group.count; ++i) {
            rows.push_back(listing_row(group.name, group.types[i]));
        }
    }
    return rows;
}

// Prints the rows in aligned columns (numbers to the right). Returns false
// when the output could not be written.
inline bool print_listing(const std::vector<ListingRow>& rows, FILE* out) {
    std::array<size_t, LISTING_COLUMNS> width{};
    for (const ListingRow& row : rows) {
        for (size_t c = 0; c < LISTING_COLUMNS; ++c) {
            width[c] = std::max(width[c], row[c].size());
        }
    }
    for (const ListingRow& row : rows) {
        std::string line;
        for (size_t c = 0; c < LISTING_COLUMNS; ++c) {
            const std::string pad(width[c] - row[c].size(), ' ');
            const bool right = c == 1 || c == 3;
            if (c + 1 == LISTING_COLUMNS) {
                line += row[c];
            } else {
                line += right ? pad + row[c] : row[c] + pad;
                line += "  ";
            }
        }
        line += '\n';
        if (fputs(line.c_str(), out) < 0) {
            return false;
        }
    }
    return fflush(out) == 0;
}

}  // namespace orvanta::msgs
