#pragma once
// The one-pass compiler from Pascal Script text to register code.

#include "PsInternal.h"

namespace ps {

// Compiles source into prog (which already holds the host functions); false
// with the first error in messages.
bool CompileProgram(const QString &source, TProgram &prog, std::vector<TPsMessage> &messages);
// Parses a routine declaration ("function F(A: Integer): string") against
// the standard types of prog.
bool ParseDeclaration(TProgram &prog, const QString &decl, THostSig &sig, QString &error);
// Compiles expr as a watch in routine fi (its locals, then the globals) into
// out: its code leaves the value in out.Result slot (returned as resultSlot);
// calls of routines are refused.
bool CompileWatch(TProgram &prog, int fi, const QString &expr, TFunc &out, int &resultSlot, const TType *&type,
                  QString &error);
// Standard types of a fresh program.
void InitProgramTypes(TProgram &prog);

} // namespace ps
