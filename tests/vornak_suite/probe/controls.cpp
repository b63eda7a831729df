// Functions compiled exactly as vornak is, whose machine code teaches the
// suite, on this target with this compiler, which instructions multiply and
// which add. Those named control_ multiply, outright or by a constant the
// compiler may turn into shifts, scaled adds or a library call: a pattern of
// multiplying instructions must flag each of them before the suite trusts
// its silence about vornak's routine. Those named adding_ add and never
// multiply, moving_ neither adds nor multiplies, and calling_ calls through
// a pointer as the routine does: what only the multiplying ones do is what
// multiplies, and what the adding ones do and moving_ never does is what adds.

extern "C" {
int control_product(int a, int b) { return a * b; }
int control_times4(int a) { return a * 4; }
int control_times5(int a) { return a * 5; }
int control_times10(int a) { return a * 10; }
int control_times100(int a) { return a * 100; }
int control_times1000003(int a) { return a * 1000003; }
int control_multiply_add(int a, int b, int c) { return a * b + c; }

int adding_sum(int a, int b) { return a + b; }
int adding_sum_of_three(int a, int b, int c) { return a + b + c; }
int adding_constant(int a) { return a + 1000003; }

int moving_first(int a) { return a; }
int moving_second(int, int b) { return b; }
int moving_third(int, int, int c) { return c; }

int calling_through_pointer(int a, int b) {
  if (b == 0) {
    return a;
  }
  int (*volatile const next)(int, int) = &calling_through_pointer;
  return next(a, b - 1) ^ a;
}
}

// Each function's address escapes, so that a link-time optimiser, which
// drops what a program never reaches, keeps every one.
using any_function = void (*)();
any_function volatile kept[] = {
    reinterpret_cast<any_function>(&control_product),
    reinterpret_cast<any_function>(&control_times4),
    reinterpret_cast<any_function>(&control_times5),
    reinterpret_cast<any_function>(&control_times10),
    reinterpret_cast<any_function>(&control_times100),
    reinterpret_cast<any_function>(&control_times1000003),
    reinterpret_cast<any_function>(&control_multiply_add),
    reinterpret_cast<any_function>(&adding_sum),
    reinterpret_cast<any_function>(&adding_sum_of_three),
    reinterpret_cast<any_function>(&adding_constant),
    reinterpret_cast<any_function>(&moving_first),
    reinterpret_cast<any_function>(&moving_second),
    reinterpret_cast<any_function>(&moving_third),
    reinterpret_cast<any_function>(&calling_through_pointer),
};

int main() { return kept[0] == nullptr; }
