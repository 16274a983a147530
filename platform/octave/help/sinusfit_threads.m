% SINUSFIT_THREADS  Worker threads the runtime may use for one long call.
%
%   PREVIOUS = sinusfit_threads (N)
%   COUNT = sinusfit_threads ()
%
% With N, a whole number from 1 (no workers) to 1024, sets the count for the calls that
% follow and returns the count it replaced; without it, returns the count in effect.  The
% setting wins over ARRAYS_THREADS in the environment, which wins over the number of CPUs
% Octave may run on; it lasts while the functions stay loaded (clear all unloads them).
% Results do not depend on the count.
%
% Example:
%   old = sinusfit_threads (1);   % one thread from here on
%   n = sinusfit_threads ()       % n = 1
%   sinusfit_threads (old);       % back to what it was
%
% Errors, by identifier:
%   sinusfit_threads:invalidCount  N is not a whole number from 1 to 1024
%   sinusfit_threads:usage         more than one argument or output
%
% See also: sinusfit.

% This file holds the help text; the function itself is sinusfit_threads.mex beside it.
function varargout = sinusfit_threads (varargin)
  error ('sinusfit_threads:loadFailed', 'sinusfit_threads: sinusfit_threads.mex is not beside %s', ...
         mfilename ('fullpath'));
end
