// Linked with the whole archive of one layer and the layers below it: it builds only if the
// layer takes nothing from a layer above.
int main() { return 0; }
