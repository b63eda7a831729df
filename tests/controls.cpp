// Functions that multiply, outright or by a constant the compiler may turn
// into shifts, scaled adds or a library call. They are compiled exactly as
// vornak is, so that the suite can show that its pattern of multiplying
// instructions flags each of them on this target with this compiler before it
// trusts the pattern's silence about vornak's routine.

extern "C" {
int control_product(int a, int b) { return a * b; }
int control_times4(int a) { return a * 4; }
int control_times5(int a) { return a * 5; }
int control_times10(int a) { return a * 10; }
int control_times100(int a) { return a * 100; }
int control_times1000003(int a) { return a * 1000003; }
int control_multiply_add(int a, int b, int c) { return a * b + c; }
}

int main() { return 0; }
