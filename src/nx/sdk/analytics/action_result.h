#pragma once

#include "../interface.h"
#include "../ptr.h"

namespace nx::sdk::analytics {

/** Two object pointers and, in SDK generation 6, two flags; always left at its default here. */
struct ActionResult
{
    Ptr<IRefCountable> first;
    Ptr<IRefCountable> second;
#if OSTREL_SDK_GENERATION != 5
    bool firstFlag = false;
    bool secondFlag = false;
#endif
};

} // namespace nx::sdk::analytics
