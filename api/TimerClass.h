/*
 * TimerClass: a device timer (class code 79).
 */
#ifndef _Tessal_TimerClass_H_
#define _Tessal_TimerClass_H_

#include "EntityAccessors.h"

namespace Quenlor {
namespace Tessal {

constexpr uint8_t cmdTIMER = 79;

/* (kind, name, option) of every timer accessor. */
#define aTIMER_ACCESSORS(X)             \
    X(GET32, getExpiration, 1)          \
    X(SET32, setExpiration, 1)          \
    X(GET8, getMode, 2)                 \
    X(SET8, setMode, 2)

class aLIBEXPORT TimerClass : public EntityClass {
public:
    aENTITY_CLASS_MEMBERS(TimerClass)

    aTIMER_ACCESSORS(aENTITY_DECLARE)
};

}  // namespace Tessal
}  // namespace Quenlor

#endif /* _Tessal_TimerClass_H_ */
