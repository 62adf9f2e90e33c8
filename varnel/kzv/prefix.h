// File: varnel/kzv/prefix.h
//
// Forwarding header: the direction prefixes live in varnel/chainmonitoring/kzv/prefix.h.
#pragma once

#include "varnel/chainmonitoring/kzv/prefix.h"
