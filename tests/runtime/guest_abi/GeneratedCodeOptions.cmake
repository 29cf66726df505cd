# Compile options for generated units, shared by the runtime's tests and the translated-program
# host (tests/runtime/guest_program): KAVREL_GUEST_ABI_GENERATED_OPTIONS for the compiler in use,
# KAVREL_GUEST_ABI_OTHER_OPTIONS for the other one of g++ and clang++.
# Warnings the generated text may trigger, each silenced only for generated sources. The shapes are
# the unit layout's fixed text, not accidents to tidy away: every block is written with its label,
# the definition head is always "(CpuContext* ZUL_RESTRICT ctx)" (later rewrites of the unit find
# the definition by that exact line), and a branch condition keeps its own parentheses.
# - unused-label: every block gets a label, and a block entered only by falling through has no goto.
# - unused-parameter: a guest function that touches no guest state never reads ctx.
# Generated double arithmetic rounds in the host's mode, which the runtime sets from FPSCR[RN] in the
# helpers that write the FPSCR, so the compilers must neither fold it nor reuse a result computed
# before such a call: -frounding-math for both; clang also needs -ffp-exception-behavior=maytrap to
# keep the operations in order with calls; g++ reuses such results whatever -frounding-math says (its
# bug 34678), so its value-numbering, redundancy and hoisting passes are off for generated units (no
# flag promises more; the rounding snippet of the emitted-code differential checks the result).
set(KAVREL_GUEST_ABI_COMMON_OPTIONS -Wno-unused-label -Wno-unused-parameter -frounding-math)
# clang only:
# - parentheses-equality: a branch writes "if (" + its condition + ")", and a counter condition is
#   itself parenthesised ("(ctx->ctr == 0)"), which clang reads as a possible typo of "=".
set(KAVREL_GUEST_ABI_CLANG_OPTIONS -Wno-parentheses-equality -ffp-exception-behavior=maytrap)
set(KAVREL_GUEST_ABI_GCC_OPTIONS -fno-tree-fre -fno-tree-pre -fno-tree-dominator-opts -fno-gcse -fno-code-hoisting)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(KAVREL_GUEST_ABI_GENERATED_OPTIONS ${KAVREL_GUEST_ABI_COMMON_OPTIONS} ${KAVREL_GUEST_ABI_CLANG_OPTIONS})
  set(KAVREL_GUEST_ABI_OTHER_OPTIONS ${KAVREL_GUEST_ABI_GCC_OPTIONS})
else()
  set(KAVREL_GUEST_ABI_GENERATED_OPTIONS ${KAVREL_GUEST_ABI_COMMON_OPTIONS} ${KAVREL_GUEST_ABI_GCC_OPTIONS})
  set(KAVREL_GUEST_ABI_OTHER_OPTIONS ${KAVREL_GUEST_ABI_CLANG_OPTIONS})
endif()
