import { configure } from "@testing-library/react";

// The test machines are shared and often loaded: waiting for a page to settle may take
// longer than the library's one-second default without anything being wrong.
configure({ asyncUtilTimeout: 5000 });
