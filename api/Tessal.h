/*
 * The device library's object layer in one include.
 */
#ifndef _Tessal_H_
#define _Tessal_H_

#include "EntityClass.h"
#include "Link.h"
#include "Module.h"
#include "SystemClass.h"
#include "USBClass.h"
#include "PortClass.h"
#include "StoreClass.h"
#include "AppClass.h"
#include "TimerClass.h"
#include "ClockClass.h"

#endif /* _Tessal_H_ */
