#include "codes.h"
#include "vask/toolkit.h"

// interim: the settings files' owner decides this through its save-and-restore trace arrays;
// until then the formats that hold no text, no pointers and no variable body.
int isAllowedSrFile(int format)
{
    switch (vask::fmt::reduced(format)) {
    case vask::fmt::char_:
    case 523: case 524: case 528: case 529: case 550: case 551:
    case 559:  // xml
    case 568:  // HISTORY
    case vask::fmt::string:
    case vask::fmt::aspectrum:
    case vask::fmt::aimage:
    case vask::fmt::keyvalue:
    case vask::fmt::mda:
    case vask::fmt::gspectrum:
    case 766:  // DEFAULT
    case vask::fmt::null:
        return 0;
    default:
        return vask::true_flag;
    }
}
