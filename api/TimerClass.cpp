/*
 * TimerClass: one UEI request of command 79 per accessor.
 */
#include "TimerClass.h"

namespace Quenlor {
namespace Tessal {

aENTITY_CLASS_DEFINE_MEMBERS(TimerClass, cmdTIMER)

#define aTIMER_DEFINE(kind, name, option) aENTITY_DEFINE(TimerClass, kind, name, option)
aTIMER_ACCESSORS(aTIMER_DEFINE)
#undef aTIMER_DEFINE

}  // namespace Tessal
}  // namespace Quenlor
