// The sinusfit module: amplitude and phase of a signal's component at a known angular
// frequency, from one correlation with the complex exponential of that frequency.
#pragma once

#include "frame/records.h"

inline constexpr int32_t sinusfitMaxInputs = 3;
inline constexpr int32_t sinusfitMaxOutputs = 2;

void sinusfitModuleInit(void);
void sinusfitModuleTerm(void);
void sinusfitGateway(int32_t requestedOutputs, ArrayHandle* outputs, int32_t inputCount,
                     const ArrayHandle* inputs);

extern LocalFunctionTable sinusfitLocalFunctionTable;

inline constexpr FunctionEntry sinusfitFunctionEntry = {"sinusfit", sinusfitGateway,
                                                        sinusfitMaxInputs, sinusfitMaxOutputs,
                                                        &sinusfitLocalFunctionTable};
inline constexpr InitTermEntry sinusfitInitTermEntry = {sinusfitModuleInit, sinusfitModuleTerm};
