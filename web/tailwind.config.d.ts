// The style sheet's configuration, as the tests import it.
import type { Config } from "tailwindcss";

declare const config: Config;
export default config;
