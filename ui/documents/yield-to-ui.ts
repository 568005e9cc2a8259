// A turn for the UI between steps of long work: a message to ourselves runs after
// pending input and drawing, without the 4 ms a nested zero timer costs.
export const yieldToUi = (): Promise<void> =>
  typeof MessageChannel === "function"
    ? new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
          channel.port1.close();
          resolve();
        };
        channel.port2.postMessage(null);
      })
    : new Promise((resolve) => setTimeout(resolve, 0));
