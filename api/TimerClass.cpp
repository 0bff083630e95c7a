/*
 * TimerClass: one UEI request of command 79 per accessor.
 */
#include "TimerClass.h"

namespace Quenlor {
namespace Tessal {

TimerClass::TimerClass() = default;
TimerClass::TimerClass(const TimerClass& other) = default;
TimerClass& TimerClass::operator=(const TimerClass& other) = default;
TimerClass::~TimerClass() = default;

void TimerClass::init(Module* module, uint8_t index)
{
    EntityClass::init(module, cmdTIMER, index);
}

#define aTIMER_DEFINE(kind, name, option) aENTITY_DEFINE(TimerClass, kind, name, option)
aTIMER_ACCESSORS(aTIMER_DEFINE)
#undef aTIMER_DEFINE

}  // namespace Tessal
}  // namespace Quenlor
