#pragma once
// The binding layer: the one place where the module's error records meet the host. Callbacks are
// thin adapters: unwrap `this`, convert the arguments in order, call plain C++ and convert back.
// Failures travel as kdb::Error values and become JavaScript errors only in `callback`.

#include "napi/calls.h"
#include "napi/convert.h"
#include "napi/errors.h"
#include "napi/registry.h"
#include "napi/wrap.h"
