// The bytes of a server's settings file restored into the properties of a module that save
// and restore their values, one property of each kind of value (numbers, texts, traces and
// flags whose rows name companion files, compounds), and into the devices' stock attributes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace settings_files {

// Restores every property from the file: true when the scalar number property restored it.
bool restore(const std::uint8_t* data, std::size_t size);

} // namespace settings_files
