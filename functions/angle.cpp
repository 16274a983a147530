/*
 * Computes the phase through runtime calls in one body with two ways in: the gateway takes the
 * host's argument lists, angleCall a handle from another body. Both bracket the body with the same
 * pair of context calls on its input. The init hook has to run before the gateway can report a
 * wrong argument count, because it makes the two messages.
 */
#include "functions/angle.h"

#include "frame/frame.h"

namespace {

constexpr auto msgAngleOutputsText = text16(
    u"Run-time Error: File: angle Line: 1 Column: 1 The function \"angle\" was called with "
    u"more than the declared number of outputs (1).");
constexpr auto msgAngleInputsText = text16(
    u"Run-time Error: File: angle Line: 1 Column: 1 The function \"angle\" was called with "
    u"more than the declared number of inputs (1).");
// These sizes exclude the terminator and become the rows' lengths; "inputs" is one letter shorter
// than "outputs".
static_assert(msgAngleOutputsText.size() == 128 && msgAngleInputsText.size() == 127);

ArrayHandle msgAngleOutputs = nullptr;
ArrayHandle msgAngleInputs = nullptr;

constexpr ConstantRow angleConstants[] = {
    stringConstant(&msgAngleOutputs, msgAngleOutputsText),
    stringConstant(&msgAngleInputs, msgAngleInputsText),
};

ArrayHandle angleBody(int32_t requestedOutputs, ArrayHandle h) {
  LocalFunctionTable* savedTable = mclSetCurrentLocalFunctionTable(&angleLocalFunctionTable);
  ArrayHandle p = mclGetUninitializedArray();
  // Works on the body's own parameter, so the caller's handle variable stays unchanged; the
  // mxDestroyArray near the end pairs with this call.
  mclCopyArray(&h);

  ArrayHandle realOperand = validatedRead(h, "h", kindArgument);
  ArrayHandle imagOperand = validatedRead(h, "h", kindArgument);
  ArrayHandle realPart = mclVe(mlfReal(realOperand));
  ArrayHandle imagPart = mclVe(mlfImag(imagOperand));
  // The imaginary part goes first: for -1 + 0i this is atan2(0, -1) = pi, while swapped operands
  // would give -pi/2.
  mlfAssign(&p, mlfAtan2(imagPart, realPart));

  validateOutput(&p, 1, requestedOutputs, "p", "angle");
  mxDestroyArray(h);
  mclSetCurrentLocalFunctionTable(savedTable);
  return p;
}

}  // namespace

LocalFunctionTable angleLocalFunctionTable = {0, nullptr};

void angleModuleInit(void) {
  makeConstants(angleConstants, std::size(angleConstants));
}

void angleModuleTerm(void) {
  destroyConstants(angleConstants, std::size(angleConstants));
}

void angleGateway(int32_t requestedOutputs, ArrayHandle* outputs, int32_t inputCount,
                  const ArrayHandle* inputs) {
  if (requestedOutputs > angleMaxOutputs) mlfError(msgAngleOutputs);
  if (inputCount > angleMaxInputs) mlfError(msgAngleInputs);
  ArrayHandle outputSlots[angleMaxOutputs] = {mclGetUninitializedArray()};
  ArrayHandle inputSlots[angleMaxInputs];
  // With inputCount 0 the slot becomes null, which the body's validatedRead reports as a missing
  // argument.
  fillInputSlots(inputSlots, angleMaxInputs, inputCount, inputs);

  mlfEnterNewContext(0, 1, inputSlots[0]);
  outputSlots[0] = angleBody(requestedOutputs, inputSlots[0]);
  mlfRestorePreviousContext(0, 1, inputSlots[0]);
  deliverOutputs(outputSlots, angleMaxOutputs, requestedOutputs, outputs);
}

ArrayHandle angleCall(ArrayHandle h) {
  mlfEnterNewContext(0, 1, h);
  ArrayHandle p = angleBody(1, h);
  mlfRestorePreviousContext(0, 1, h);
  return mlfReturnValue(p);
}
