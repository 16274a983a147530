/*
 * Checks variables as a body reads them, settles its outputs, moves handles between the host's
 * lists and a gateway's slots, and builds a module's constants from a table. A gateway fills its
 * input slots before the body runs and delivers the outputs after it.
 */
#include "frame/frame.h"

ArrayHandle validatedRead(ArrayHandle variable, const char* name, int32_t kind) {
  if (!variable) return mclValidateError(kind, name);
  // A nonzero result from the warning swaps the variable for a new empty array; on zero the
  // uninitialized array itself is returned.
  if (mxGetClassID(variable) == ClassUninitialized && mclUninitWarning(name)) {
    return mclCreateEmptyArray();
  }
  return variable;
}

ArrayHandle validatedIndexRead(ArrayHandle variable, const char* name, int32_t kind) {
  if (!variable) return mclValidateError(kind, name);
  if (mxGetClassID(variable) == ClassUninitialized) mclUninitWarning(name);
  return variable;
}

void validateOutput(ArrayHandle* output, int32_t position, int32_t requestedOutputs,
                    const char* name, const char* function) {
  // A null output is filled in without this warning, and so is an uninitialized one beyond the
  // requested count: position 2 with 1 requested stays silent.
  if (!*output) {
    mlfAssign(output, mclGetUninitializedArray());
  } else if (requestedOutputs >= position && mxGetClassID(*output) == ClassUninitialized) {
    mclValidateOutputWarning(name, function);
  }
}

void fillInputSlots(ArrayHandle* slots, int32_t declared, int32_t given,
                    const ArrayHandle* inputs) {
  for (int32_t i = 0; i < declared; ++i) slots[i] = i < given ? inputs[i] : nullptr;
}

void deliverOutputs(ArrayHandle* slots, int32_t declared, int32_t requested, ArrayHandle* outputs) {
  // Handed over even when 0 outputs are requested, so outputs needs room for one handle.
  outputs[0] = slots[0];
  for (int32_t k = 1; k < declared; ++k) {
    if (k < requested) {
      outputs[k] = slots[k];
    } else {
      mxDestroyArray(slots[k]);
    }
  }
}

void makeConstants(const ConstantRow* rows, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const ConstantRow& row = rows[i];
    switch (row.kind) {
      case ConstantKind::String:
        *row.handle = mclInitializeString(row.length, row.text);
        break;
      case ConstantKind::Double:
        *row.handle = mclInitializeDouble(row.re);
        break;
      case ConstantKind::Complex:
        *row.handle = mclInitializeComplex(row.re, row.im);
        break;
    }
  }
}

void destroyConstants(const ConstantRow* rows, std::size_t count) {
  // The test comes before the decrement, so the unsigned index stops after row 0 and a count of 0
  // destroys nothing.
  for (std::size_t i = count; i-- > 0;) mxDestroyArray(*rows[i].handle);
}
