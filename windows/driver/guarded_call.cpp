// TaCallGuarded for x64 Windows images (driver/guarded_call.h): gcc has no
// __try/__except, so the guarded frame is written out as the compiler would
// emit `__try { return routine(context); } __except (EXCEPTION_EXECUTE_HANDLER)
// { return onException; }`: a function with unwind data whose language handler
// is __C_specific_handler and whose scope table has one entry around the call,
// filter 1 (EXCEPTION_EXECUTE_HANDLER), landing on the code that returns
// onException. The unwinder restores rsp and rbx (which holds onException) for
// the landing code. Used by the driver image and by a Wine test program.
__asm__(R"(
    .text
    .p2align 4
    .globl TaCallGuarded
    .def TaCallGuarded; .scl 2; .type 32; .endef
    .seh_proc TaCallGuarded
TaCallGuarded:
    pushq %rbx
    .seh_pushreg %rbx
    subq $32, %rsp
    .seh_stackalloc 32
    .seh_endprologue
    movq %r8, %rbx
    movq %rcx, %rax
    movq %rdx, %rcx
.Lta_guard_begin:
    callq *%rax
    nop
.Lta_guard_end:
    addq $32, %rsp
    popq %rbx
    ret
.Lta_guard_landing:
    movq %rbx, %rax
    addq $32, %rsp
    popq %rbx
    ret
    .seh_handler __C_specific_handler, @except
    .seh_handlerdata
    .long 1
    .rva .Lta_guard_begin
    .rva .Lta_guard_end
    .long 1
    .rva .Lta_guard_landing
    .text
    .seh_endproc
)");
