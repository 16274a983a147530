/*
 * Estimates amplitude and phase by correlating the signal with exp(i*support*frq), after rejecting
 * fractional positions and warning when the samples do not sum to about zero. The gateway checks
 * the argument counts, fills fixed-size slots and calls the body within a runtime context; the
 * body returns the amplitude and writes the phase through a pointer. Both rely on shared constant
 * handles that are null until sinusfitModuleInit builds them, so it must run first, and
 * sinusfitModuleTerm destroys them from the same table.
 */
#include "functions/sinusfit.h"

#include "frame/frame.h"
#include "functions/angle.h"

namespace {

constexpr auto msgSinusfitOutputsText = text16(
    u"Run-time Error: File: sinusfit Line: 1 Column: 1 The function \"sinusfit\" was called "
    u"with more than the declared number of outputs (2).");
constexpr auto msgSinusfitInputsText = text16(
    u"Run-time Error: File: sinusfit Line: 1 Column: 1 The function \"sinusfit\" was called "
    u"with more than the declared number of inputs (3).");
constexpr auto msgSampledSignalText =
    text16(u"This demo function does not work with sampled signals!");
constexpr auto msgNotIntegralPeriodsText =
    text16(u"\"target\" does not contain an integral number of periods.");
// Pins the message lengths, so an edit that changes one fails to compile until its count is
// updated too.
static_assert(msgSinusfitOutputsText.size() == 134 && msgSinusfitInputsText.size() == 133);
static_assert(msgSampledSignalText.size() == 54 && msgNotIntegralPeriodsText.size() == 56);

ArrayHandle msgSinusfitOutputs = nullptr;
ArrayHandle msgSinusfitInputs = nullptr;
ArrayHandle msgSampledSignal = nullptr;
ArrayHandle periodTolerance = nullptr;
ArrayHandle msgNotIntegralPeriods = nullptr;
ArrayHandle imagUnit = nullptr;
ArrayHandle factorTwo = nullptr;

constexpr ConstantRow sinusfitConstants[] = {
    stringConstant(&msgSinusfitOutputs, msgSinusfitOutputsText),
    stringConstant(&msgSinusfitInputs, msgSinusfitInputsText),
    stringConstant(&msgSampledSignal, msgSampledSignalText),
    doubleConstant(&periodTolerance, 1e-6),
    stringConstant(&msgNotIntegralPeriods, msgNotIntegralPeriodsText),
    complexConstant(&imagUnit, 0.0, 1.0),
    doubleConstant(&factorTwo, 2.0),
};

ArrayHandle sinusfitBody(ArrayHandle* phiSlot, int32_t requestedOutputs, ArrayHandle target,
                         ArrayHandle support, ArrayHandle frq) {
  // The previous table is put back as the last step before returning.
  LocalFunctionTable* savedTable = mclSetCurrentLocalFunctionTable(&sinusfitLocalFunctionTable);
  ArrayHandle A = mclGetUninitializedArray();
  ArrayHandle C = mclGetUninitializedArray();
  ArrayHandle ref = mclGetUninitializedArray();
  ArrayHandle answerSlot = mclGetUninitializedArray();
  // These three calls pair with the mxDestroyArray calls on the same parameters at the end; target
  // and support are reassigned in between.
  mclCopyArray(&target);
  mclCopyArray(&support);
  mclCopyArray(&frq);

  // Positions must be whole numbers, tested on support as the caller shaped it.
  ArrayHandle floorOperand = validatedRead(support, "support", kindArgument);
  ArrayHandle minuend = validatedRead(support, "support", kindArgument);
  ArrayHandle floored = mclVe(mlfFloor(floorOperand));
  ArrayHandle fraction = mclMinus(minuend, floored);
  // A position of 2.5 leaves 2.5 - 2 = 0.5, and -1.5 leaves -1.5 - (-2) = 0.5, while whole numbers
  // of either sign leave 0.
  if (mlfTobool(mclVe(mlfAny(fraction, nullptr)))) mlfError(msgSampledSignal);

  // Both become columns in column-major order, so each sample keeps its position.
  ArrayHandle targetIndexed = validatedIndexRead(target, "target", kindArgument);
  ArrayHandle targetColon = mlfCreateColonIndex();
  mlfAssign(&target, mclArrayRef1(targetIndexed, targetColon));
  ArrayHandle supportIndexed = validatedIndexRead(support, "support", kindArgument);
  ArrayHandle supportColon = mlfCreateColonIndex();
  mlfAssign(&support, mclArrayRef1(supportIndexed, supportColon));

  // Samples over whole periods sum to zero.
  ArrayHandle sumOperand = validatedRead(target, "target", kindArgument);
  ArrayHandle total = mclVe(mlfAbs(mclVe(mlfSum(sumOperand, nullptr))));
  // The tolerance is absolute, not scaled by the signal's size or length. Exceeding it only warns,
  // and the fit goes on.
  if (mclGtBool(total, periodTolerance)) {
    mclAssignAns(&answerSlot, mlfNWarning(0, nullptr, msgNotIntegralPeriods));
  }

  // ref = exp(i*support*frq)
  ArrayHandle frqOperand = validatedRead(frq, "frq", kindArgument);
  ArrayHandle supportOperand = validatedRead(support, "support", kindArgument);
  // With real support and frq the phase is purely imaginary, so each element of ref has magnitude
  // 1 and adds no weight of its own to the sum.
  ArrayHandle phase = mclMtimes(mclMtimes(imagUnit, supportOperand), frqOperand);
  mlfAssign(&ref, mlfExp(phase));

  // C = sum(target .* conj(ref))
  ArrayHandle refOperand = validatedRead(ref, "ref", kindLocal);
  ArrayHandle productOperand = validatedRead(target, "target", kindArgument);
  // Conjugating ref gives C the signal's own phase sign: a*cos(frq*n + p) over whole periods
  // yields N*a/2 * exp(i*p) once the opposite-frequency half cancels.
  ArrayHandle conjugate = mclVe(mlfConj(refOperand));
  mlfAssign(&C, mlfSum(mclTimes(productOperand, conjugate), nullptr));

  // A = 2*|C| / N
  ArrayHandle lengthOperand = validatedRead(target, "target", kindArgument);
  ArrayHandle magnitudeOperand = validatedRead(C, "C", kindLocal);
  ArrayHandle denominator = mlfScalar(static_cast<double>(mclLengthInt(lengthOperand)));
  // Target 3,0,-3,0 at positions 0 to 3 with frq pi/2 gives C = 6, so A = 2*6/4 = 3 and phi = 0.
  ArrayHandle numerator = mclMtimes(factorTwo, mclVe(mlfAbs(magnitudeOperand)));
  mlfAssign(&A, mclMrdivide(numerator, denominator));

  // phi = angle(C)
  ArrayHandle angleOperand = validatedRead(C, "C", kindLocal);
  mlfAssign(phiSlot, angleCall(angleOperand));

  validateOutput(&A, 1, requestedOutputs, "A", "sinusfit");
  validateOutput(phiSlot, 2, requestedOutputs, "phi", "sinusfit");
  // A and phi are left out here because they go back to the gateway.
  mxDestroyArray(answerSlot);
  mxDestroyArray(ref);
  mxDestroyArray(C);
  mxDestroyArray(frq);
  mxDestroyArray(support);
  mxDestroyArray(target);
  mclSetCurrentLocalFunctionTable(savedTable);
  return A;
}

}  // namespace

// Has no entries, and sits outside the unnamed namespace because the header declares it extern.
LocalFunctionTable sinusfitLocalFunctionTable = {0, nullptr};

void sinusfitModuleInit(void) {
  makeConstants(sinusfitConstants, std::size(sinusfitConstants));
}

void sinusfitModuleTerm(void) {
  destroyConstants(sinusfitConstants, std::size(sinusfitConstants));
}

void sinusfitGateway(int32_t requestedOutputs, ArrayHandle* outputs, int32_t inputCount,
                     const ArrayHandle* inputs) {
  // Only counts above the limits are refused here, before the fixed-size slot arrays are used.
  if (requestedOutputs > sinusfitMaxOutputs) mlfError(msgSinusfitOutputs);
  if (inputCount > sinusfitMaxInputs) mlfError(msgSinusfitInputs);
  ArrayHandle outputSlots[sinusfitMaxOutputs] = {mclGetUninitializedArray(),
                                                 mclGetUninitializedArray()};
  ArrayHandle inputSlots[sinusfitMaxInputs];
  fillInputSlots(inputSlots, sinusfitMaxInputs, inputCount, inputs);

  mlfEnterNewContext(0, 3, inputSlots[0], inputSlots[1], inputSlots[2]);
  outputSlots[0] =
      sinusfitBody(&outputSlots[1], requestedOutputs, inputSlots[0], inputSlots[1], inputSlots[2]);
  // The body receives its handles by value, so its reassignments leave inputSlots unchanged and
  // both context calls name the same three arrays.
  mlfRestorePreviousContext(0, 3, inputSlots[0], inputSlots[1], inputSlots[2]);
  deliverOutputs(outputSlots, sinusfitMaxOutputs, requestedOutputs, outputs);
}
