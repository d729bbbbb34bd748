// Little-endian loads and stores for byte layouts that travel over the wire and into files.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// Copies fixed-width integers and floats between values and raw byte pointers, without conversion,
// since the assertion fixes the host to little-endian; callers must supply the full width.
static_assert(std::endian::native == std::endian::little,
              "wire and file layouts are mapped onto little-endian structs");

inline uint16_t LoadU16(const uint8_t* p)
{
    // Bytes 0x34, 0x12 give 0x1234.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t LoadU32(const uint8_t* p)
{
    uint32_t v;
    // memcpy lets p be unaligned, which a cast pointer would not.
    std::memcpy(&v, p, 4);
    return v;
}
inline float LoadF32(const uint8_t* p)
{
    float v;
    std::memcpy(&v, p, 4);
    return v;
}
inline double LoadF64(const uint8_t* p)
{
    double v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void StoreU16(uint8_t* p, uint16_t v)
{
    std::memcpy(p, &v, 2);
}
inline void StoreU32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}
inline void StoreF32(uint8_t* p, float v)
{
    std::memcpy(p, &v, 4);
}
inline void StoreF64(uint8_t* p, double v)
{
    std::memcpy(p, &v, 8);
}
