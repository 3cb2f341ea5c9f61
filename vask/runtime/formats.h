#ifndef VASK_FORMATS_H
#define VASK_FORMATS_H

// Names for the data formats that the library's own sources read, answer and test, each a
// whole format (512 and up); callers see plain integers. A contract's header carries a format
// as its byte (the format minus 512): base() gives it.

namespace vask::fmt {

constexpr int double_ = 512;
constexpr int int16 = 513;
constexpr int byte = 514;
constexpr int int32 = 515;
constexpr int char_ = 516;
constexpr int float_ = 517;
constexpr int int64 = 518;
constexpr int struct_ = 519;
constexpr int name8 = 520;
constexpr int name16 = 521;
constexpr int name16fltint = 522;
constexpr int bit = 523;
constexpr int name32 = 525;
constexpr int fltint = 526;
constexpr int intint = 527;
constexpr int intfltint = 530;
constexpr int name48 = 531;
constexpr int name16i = 533;
constexpr int name32i = 534;
constexpr int ustring = 536;
constexpr int fltintint = 538;
constexpr int spectrum = 540;
constexpr int window = 542;
constexpr int boolean = 545;
constexpr int iiff = 546;
constexpr int name64 = 548;
constexpr int name64i = 549;
constexpr int dbldbl = 552;
constexpr int name16dbldbl = 553;
constexpr int name16intint = 554;
constexpr int name32dbldbl = 556;
constexpr int name64dbldbl = 557;
constexpr int bitfield8 = 562;
constexpr int bitfield16 = 563;
constexpr int bitfield32 = 564;
constexpr int bitfield64 = 565;
constexpr int image = 567;
constexpr int history = 568;
constexpr int string = 569;
constexpr int aspectrum = 570;
constexpr int aimage = 571;
constexpr int keyvalue = 572;
constexpr int dbltime = 573;
constexpr int name64time = 574;
constexpr int mda = 575;
constexpr int uint16 = 576;
constexpr int uint32 = 577;
constexpr int uint64 = 578;
constexpr int gspectrum = 579;
constexpr int default_ = 766;
constexpr int null = 767;

// A format byte plus this is the whole format.
constexpr int byte_offset = 512;

// The base type of a code, keeping its sign (-1 reads as an invalid base); for a format
// below 768 its byte.
constexpr int base(int format)
{
    return format % 256;
}

// The code a function answers for: 512 plus the base, so 768 reads like 512.
constexpr int reduced(int format)
{
    return 512 + base(format);
}

} // namespace vask::fmt

#endif
