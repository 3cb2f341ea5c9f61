/*
 * Defines two global debug integers, both zero until code elsewhere changes them.
 */
#include "vask/ttycmd.h"

int vaskDebug = 0;
int errorDebug = 0;
