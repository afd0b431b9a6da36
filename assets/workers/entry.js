// Bootstrap of the telemetry worker (a module worker): messages that arrive while the worker module loads are kept
// and handed over in order once it is ready.
import { handleRequest, initialise } from "./vantor_web_worker.js";

const early = [];
let ready = false;
addEventListener("message", (event) => {
  if (ready) handleRequest(event.data);
  else early.push(event.data);
});
await initialise();
ready = true;
for (const data of early.splice(0)) handleRequest(data);
