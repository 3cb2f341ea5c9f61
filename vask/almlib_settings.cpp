#include "vask/almlib.h"

int gMaxAMSCapacity = 1000;

void SetAMSCapacity(int capacity)
{
    gMaxAMSCapacity = capacity;
}
