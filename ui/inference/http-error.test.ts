import { describe, expect, it } from "vitest";
import { httpError } from "./http-error";

const err = (message: string, type = "server_error") => JSON.stringify({ error: { code: 1, message, type } });

describe("engine HTTP errors", () => {
  it.each([
    [400, err("the request exceeds the available context size", "exceed_context_size_error"), "invalid_request", "The conversation does not fit into the context window."],
    [500, err("input (900 tokens) is too large to process. increase the physical batch size"), "invalid_request", "The text is too long for the search model."],
    [400, err("image input is not supported - hint: if this is unexpected, you may need to provide the mmproj"), "invalid_request", "The request has an image but the vision projector is not loaded."],
    [500, err("image input is not supported - hint: you may need to provide the mmproj"), "invalid_request", "The request has an image but the vision projector is not loaded."],
    [500, err("Chunk not found"), "engine_failure", "The inference engine returned an error."],
    [503, err("Loading model", "unavailable_error"), "engine_failure", "The inference engine is not ready."],
    [500, err("failed to allocate compute buffer"), "out_of_memory", "The inference engine returned an error."],
    [501, err("This server does not support embeddings", "not_supported_error"), "engine_failure", "The inference engine returned an error."],
    [502, "<html>bad gateway</html>", "engine_failure", "The inference engine returned an error."],
  ])("%d %s", (status, body, kind, message) => {
    const e = httpError(status, body);
    expect(e.kind).toBe(kind);
    expect(e.message).toBe(message);
    expect(e.raw).toMatch(new RegExp(`^HTTP ${status}: `));
  });

  it("uses the body's first 400 characters when it is not JSON, and cuts raw at 500", () => {
    const e = httpError(500, "x".repeat(1000));
    expect(e.raw).toBe(`HTTP 500: ${"x".repeat(400)}`);
    const long = httpError(500, err("y".repeat(900)));
    expect(long.raw).toHaveLength(500);
  });
});
