// Preloaded into Prism's proxy (node --require) so that it hands the service's answers to its
// validator as the service sent them:
// - redirects are not followed: a 302 goes to an identity provider's page or into the app
//   (vantrelle://), and must be checked as the 302 it is, never fetched;
// - a HEAD answer has no body whatever its Content-Type says, so it is not parsed as JSON.
'use strict';
const Module = require('module');

const load = Module._load;
let wrapped = null;
Module._load = function (request, parent, isMain) {
  const loaded = load.apply(this, arguments);
  if (request !== 'node-fetch') return loaded;
  if (wrapped === null) {
    const fetch = loaded.default || loaded;
    wrapped = async function (url, options = {}) {
      const response = await fetch(url, { ...options, redirect: 'manual' });
      if (String(options.method || 'GET').toUpperCase() === 'HEAD') {
        response.json = () => response.text();
      }
      return response;
    };
    Object.assign(wrapped, loaded);
    wrapped.default = wrapped;
  }
  return wrapped;
};
