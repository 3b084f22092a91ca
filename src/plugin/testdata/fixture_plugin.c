/* A plug-in library for the loader's tests: loading it sets a flag. */
int vanto_fixture_plugin_loaded = 0;

__attribute__((constructor)) static void vanto_fixture_plugin_init(void) {
  vanto_fixture_plugin_loaded = 1;
}

int fixture_layer_creator(void) { return 42; }
