// A room may include the rooms it links: the link room's frame, from a target of the link room.
#include "link/cardframe.h"

int floorRightInclude()
{
    return int(sizeof(kavro::link::CardFrame));
}
