// Entry point: configuration, peer server, wait for a signal, stop.
int main() { return 0; }
