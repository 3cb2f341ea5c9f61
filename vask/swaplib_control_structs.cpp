#include "vask/swaplib.h"

// interim: registers nothing until the wire layouts exist.
int initControlStructs()
{
    return 0;
}
