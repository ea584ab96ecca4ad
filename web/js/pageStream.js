// The bytes the back end hands a page as a stream: a command answers with the stream's name,
// and the page fetches "/streams/{name}" from its own origin, once (the shell serves a stream
// only to the window it was offered to). Binary or large answers come this way instead of
// crossing the command channel as script values.

export const STREAM_PATH = '/streams/';

// The response carrying the page's stream `name`, its body not read yet; rejects when the
// stream cannot be had.
export async function fetchPageStream(name) {
  const response = await globalThis.fetch(`${STREAM_PATH}${encodeURIComponent(name)}`, {
    cache: 'no-store',
  });
  if (!response.ok || !response.body) throw new Error(`the stream ${name} could not be read`);
  return response;
}
