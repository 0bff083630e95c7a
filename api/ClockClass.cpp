/*
 * ClockClass: one UEI request of command 83 per accessor.
 */
#include "ClockClass.h"

namespace Quenlor {
namespace Tessal {

ClockClass::ClockClass() = default;
ClockClass::ClockClass(const ClockClass& other) = default;
ClockClass& ClockClass::operator=(const ClockClass& other) = default;
ClockClass::~ClockClass() = default;

void ClockClass::init(Module* module, uint8_t index)
{
    EntityClass::init(module, cmdCLOCK, index);
}

#define aCLOCK_DEFINE(kind, name, option) aENTITY_DEFINE(ClockClass, kind, name, option)
aCLOCK_ACCESSORS(aCLOCK_DEFINE)
#undef aCLOCK_DEFINE

}  // namespace Tessal
}  // namespace Quenlor
