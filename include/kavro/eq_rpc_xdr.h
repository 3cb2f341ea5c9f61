#ifndef KAVRO_EQ_RPC_XDR_H
#define KAVRO_EQ_RPC_XDR_H

// XDR functions of the RPC records. Each takes the stream and the record and returns TRUE on
// success. The stream's operation decides what happens: encode, decode (arrays whose
// pointer is null are allocated here; a non-null pointer must have room for the array's
// maximum) or free (releases what a decode allocated and leaves null pointers). A count
// above an array's maximum fails both ways. After a failed decode, the record is released
// with the same function in free mode.
//
// Decoded texts carry a zero byte behind their counted characters, so they can be read as
// C strings even when the sender sent none.

#include <rpc/rpc.h>
#include <rpc/xdr.h>

#include "kavro/eq_types.h"

// Times: the low 32 bits (zero-extended back), or all 64 bits as an unsigned hyper.
bool_t xdr_time_t(XDR* xdrs, int64_t* time);
bool_t xdr_time64_t(XDR* xdrs, int64_t* time);

// Requests (version 2 and 1) and replies.
bool_t xdr_param_block(XDR* xdrs, param_block* p);
bool_t xdr_param_block_old(XDR* xdrs, param_block_old* p);
bool_t xdr_res_block(XDR* xdrs, res_block* p);
bool_t xdr_res_block_old(XDR* xdrs, res_block_old* p);

bool_t xdr_EqDataBlock(XDR* xdrs, EqDataBlock* p);
bool_t xdr_EqDataBlockOld(XDR* xdrs, EqDataBlockOld* p);
bool_t xdr_EqDataBlock64(XDR* xdrs, EqDataBlock64* p);
bool_t xdr_DataUnion(XDR* xdrs, DataUnion* p);
bool_t xdr_DataUnion64(XDR* xdrs, DataUnion64* p);
bool_t xdr_EqNameString(XDR* xdrs, EqNameString* p);

// Payload records.
bool_t xdr_TDS(XDR* xdrs, TDS* p);
bool_t xdr_XY(XDR* xdrs, XY* p);
bool_t xdr_IIII(XDR* xdrs, IIII* p);
bool_t xdr_IFFF(XDR* xdrs, IFFF* p);
bool_t xdr_TTII(XDR* xdrs, TTII* p);
bool_t xdr_USTR(XDR* xdrs, USTR* p);
bool_t xdr_XYZS(XDR* xdrs, XYZS* p);
bool_t xdr_SPECTRUM(XDR* xdrs, SPECTRUM* p);
bool_t xdr_GSPECTRUM(XDR* xdrs, GSPECTRUM* p);
bool_t xdr_XML(XDR* xdrs, XML* p);
bool_t xdr_IMH(XDR* xdrs, IMH* p);
bool_t xdr_IMAGE(XDR* xdrs, IMAGE* p);
// The pixel bytes of an image: opaque, each whole pixel of 2 or 4 bytes (header.bpp) most
// significant byte first. Encoding leaves the caller's pixels unchanged.
bool_t xdr_image_array(XDR* xdrs, IMAGE* p);
bool_t xdr_A_BYTE(XDR* xdrs, A_BYTE* p);
bool_t xdr_MDA_FLOAT(XDR* xdrs, MDA_FLOAT* p);
bool_t xdr_MDA_DOUBLE(XDR* xdrs, MDA_DOUBLE* p);
bool_t xdr_THUMBNAIL(XDR* xdrs, THUMBNAIL* p);
bool_t xdr_KEYVAL(XDR* xdrs, KEYVAL* p);
bool_t xdr_TSH(XDR* xdrs, TSH* p);

// Time-stamped elements: the TSH, then the value.
bool_t xdr_TS_BOOL(XDR* xdrs, TS_BOOL* p);
bool_t xdr_TS_SHORT(XDR* xdrs, TS_SHORT* p);
bool_t xdr_TS_USHORT(XDR* xdrs, TS_USHORT* p);
bool_t xdr_TS_INT(XDR* xdrs, TS_INT* p);
bool_t xdr_TS_UINT(XDR* xdrs, TS_UINT* p);
bool_t xdr_TS_LONG(XDR* xdrs, TS_LONG* p);
bool_t xdr_TS_ULONG(XDR* xdrs, TS_ULONG* p);
bool_t xdr_TS_FLOAT(XDR* xdrs, TS_FLOAT* p);
bool_t xdr_TS_DOUBLE(XDR* xdrs, TS_DOUBLE* p);
bool_t xdr_TS_STRING(XDR* xdrs, TS_STRING* p);
bool_t xdr_TS_USTR(XDR* xdrs, TS_USTR* p);
bool_t xdr_TS_XML(XDR* xdrs, TS_XML* p);
bool_t xdr_TS_XY(XDR* xdrs, TS_XY* p);
bool_t xdr_TS_IIII(XDR* xdrs, TS_IIII* p);
bool_t xdr_TS_IFFF(XDR* xdrs, TS_IFFF* p);
bool_t xdr_TS_SPECTRUM(XDR* xdrs, TS_SPECTRUM* p);
bool_t xdr_TS_XYZS(XDR* xdrs, TS_XYZS* p);
bool_t xdr_TS_GSPECTRUM(XDR* xdrs, TS_GSPECTRUM* p);

// The same records with every time as an unsigned hyper.
bool_t xdr_TDS64(XDR* xdrs, TDS64* p);
bool_t xdr_USTR64(XDR* xdrs, USTR64* p);
bool_t xdr_TTII64(XDR* xdrs, TTII64* p);
bool_t xdr_SPECTRUM64(XDR* xdrs, SPECTRUM64* p);
bool_t xdr_GSPECTRUM64(XDR* xdrs, GSPECTRUM64* p);
bool_t xdr_IMAGE64(XDR* xdrs, IMAGE64* p);
bool_t xdr_TS_USTR64(XDR* xdrs, TS_USTR64* p);
bool_t xdr_TS_SPECTRUM64(XDR* xdrs, TS_SPECTRUM64* p);
bool_t xdr_TS_GSPECTRUM64(XDR* xdrs, TS_GSPECTRUM64* p);

#endif
