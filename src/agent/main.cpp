// The agent's start-up comes with its own change; for now it only exists.
int main() { return 0; }
