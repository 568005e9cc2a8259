// Page entry: choose the transport of the shell we run in, then show the app.
import { getBridge, setBridgeTransport } from "./bridge";
import { HttpTransport } from "./bridge/transport-http";
import { webkitTransport } from "./bridge/transport-webkit";
import { runBenchPage } from "./screens/start/bench";
import { runEscapeCheck } from "./screens/start/escape-check";
import { renderStartPage } from "./screens/start/start-page";

setBridgeTransport(webkitTransport() ?? new HttpTransport());

const root = document.getElementById("root");
if (root) {
  const pages: Record<string, () => Promise<void>> = {
    "#bench": () => runBenchPage(root, getBridge()),
    "#escape-check": () => runEscapeCheck(root),
  };
  void (pages[location.hash] ?? (() => renderStartPage(root, getBridge())))();
}
