/*
 * Keeps one process-wide flag, off by default, stored as given.
 */
#include "vask/srvdbase.h"

int gMarshallBooleanAsByte = 0;

void SetMarshallBooleanAsByte(int flag)
{
    gMarshallBooleanAsByte = flag;
}

int GetMarshallBooleanAsByte()
{
    return gMarshallBooleanAsByte;
}
