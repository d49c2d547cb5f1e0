// The envelope and codec routines of the shared utility library in one include.
#pragma once

#include "lib/utils/authcode.h"
#include "lib/utils/codec.h"
