/*
 * ClockClass: one UEI request of command 83 per accessor.
 */
#include "ClockClass.h"

namespace Quenlor {
namespace Tessal {

aENTITY_CLASS_DEFINE_MEMBERS(ClockClass, cmdCLOCK)

#define aCLOCK_DEFINE(kind, name, option) aENTITY_DEFINE(ClockClass, kind, name, option)
aCLOCK_ACCESSORS(aCLOCK_DEFINE)
#undef aCLOCK_DEFINE

}  // namespace Tessal
}  // namespace Quenlor
