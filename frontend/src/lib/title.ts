// The document title says when sign-in responses are waiting, as a browser tab would.
export function pageTitle(signInResponses: number): string {
  if (signInResponses <= 0) return 'Orvane';
  return signInResponses === 1
    ? 'Orvane · 1 sign-in response'
    : `Orvane · ${signInResponses} sign-in responses`;
}
