// The halftoning engine's records (THTRaster, THTPlane, THTDye,
// THTConfiguration, THTCallbacks) for the core.
//
// The engine's header names three enumerations exactly as the capability
// records do (TQMMediaType, TQMQualityType, TQMSourceRasterInputFormat) but
// with another underlying type, so the two cannot meet in one translation
// unit. The records store those values as u32 fields, so the engine's
// copies are renamed here; the core uses the capability records' ones.
#pragma once

#include "core/capability_records.h"

#define TQMMediaType THTEngineMediaType
#define TQMQualityType THTEngineQualityType
#define TQMSourceRasterInputFormat THTEngineInputFormat
#include "halftone/ht_types.h"
#undef TQMMediaType
#undef TQMQualityType
#undef TQMSourceRasterInputFormat
