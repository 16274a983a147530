// The angle module: the phase angle of each element, atan2(imag(h), real(h)).
#pragma once

#include "frame/records.h"

inline constexpr int32_t angleMaxInputs = 1;
inline constexpr int32_t angleMaxOutputs = 1;

void angleModuleInit(void);
void angleModuleTerm(void);
void angleGateway(int32_t requestedOutputs, ArrayHandle* outputs, int32_t inputCount,
                  const ArrayHandle* inputs);
// For other bodies: angle of h, which stays the caller's; the result is the caller's to assign.
ArrayHandle angleCall(ArrayHandle h);

extern LocalFunctionTable angleLocalFunctionTable;

inline constexpr FunctionEntry angleFunctionEntry = {"angle", angleGateway, angleMaxInputs,
                                                     angleMaxOutputs, &angleLocalFunctionTable};
inline constexpr InitTermEntry angleInitTermEntry = {angleModuleInit, angleModuleTerm};
