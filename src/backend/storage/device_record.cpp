/*
 * Keeps a device's fields as key and value pairs whose values may be null, text, a boolean or a
 * list. The readers go through get, a linear search, and answer a missing key or a value of
 * another type with an empty result instead of converting it. set replaces in place or appends, so
 * keys written through it stay unique and in the order they were first set.
 */
#include "storage/partition_scan.h"

#include <algorithm>

namespace grub_repair {

// Returns null for a missing key. The pointer leads into the record, so a later set can change
// what it shows.
const FieldValue* DeviceRecord::get(std::string_view key) const {
    auto it = std::find_if(fields_.begin(), fields_.end(),
                           [&](const Field& field) { return field.first == key; });
    return it == fields_.end() ? nullptr : &it->second;
}

bool DeviceRecord::has(std::string_view key) const { return get(key) != nullptr; }

// True for a key that is present with a null value; a missing key gives false.
bool DeviceRecord::is_null(std::string_view key) const {
    const FieldValue* value = get(key);
    return value != nullptr && std::holds_alternative<std::monostate>(*value);
}

std::optional<std::string> DeviceRecord::text(std::string_view key) const {
    const FieldValue* value = get(key);
    if (value == nullptr) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(value)) return *s;
    return std::nullopt;
}

std::string DeviceRecord::text_or(std::string_view key, std::string_view fallback) const {
    auto value = text(key);
    return value ? *value : std::string(fallback);
}

bool DeviceRecord::flag(std::string_view key) const {
    const FieldValue* value = get(key);
    if (value == nullptr) return false;
    const bool* b = std::get_if<bool>(value);
    return b != nullptr && *b;
}

std::vector<std::string> DeviceRecord::list(std::string_view key) const {
    const FieldValue* value = get(key);
    if (value == nullptr) return {};
    const auto* items = std::get_if<std::vector<std::string>>(value);
    return items ? *items : std::vector<std::string>{};
}

void DeviceRecord::set(std::string_view key, FieldValue value) {
    auto it = std::find_if(fields_.begin(), fields_.end(),
                           [&](const Field& field) { return field.first == key; });
    if (it != fields_.end()) {
        it->second = std::move(value);
    } else {
        fields_.emplace_back(std::string(key), std::move(value));
    }
}

}  // namespace grub_repair
